#!/usr/bin/python3
# A CGI/1.1 script: the form comes as the query or as a POSTed body.
import html
import os
import sys
import urllib.parse

# The form's page declares UTF-8, so the browser sends the name in it; bytes
# in and out, whatever the locale the script is started in.
if os.environ.get("REQUEST_METHOD", "") == "POST":
    length = int(os.environ.get("CONTENT_LENGTH", "0") or 0)
    data = sys.stdin.buffer.read(length).decode("ascii", "replace")
else:
    data = os.environ.get("QUERY_STRING", "")
fields = urllib.parse.parse_qs(data, encoding="utf-8", errors="replace")
name = fields.get("name", ["stranger"])[0]

page = ("<HTML><HEAD><META CHARSET=\"utf-8\"><TITLE>Hello</TITLE></HEAD><BODY>"
        "<H1>Hello, %s!</H1>" % html.escape(name) +
        "<P>Served by %s to %s.</P>" % (html.escape(os.environ.get("SERVER_SOFTWARE", "")),
                                        html.escape(os.environ.get("REMOTE_ADDR", ""))) +
        "<P><A HREF=\"/form.html\">Again</A></P></BODY></HTML>\n")
sys.stdout.buffer.write(b"Content-type: text/html; charset=utf-8\r\n\r\n" + page.encode("utf-8"))
