#!/usr/bin/python3
# A CGI/1.1 script: the form comes as the query or as a POSTed body.
import html
import os
import sys
import urllib.parse

if os.environ.get("REQUEST_METHOD", "") == "POST":
    length = int(os.environ.get("CONTENT_LENGTH", "0") or 0)
    data = sys.stdin.read(length)
else:
    data = os.environ.get("QUERY_STRING", "")
fields = urllib.parse.parse_qs(data)
name = fields.get("name", ["stranger"])[0]

sys.stdout.write("Content-type: text/html\r\n\r\n")
sys.stdout.write("<HTML><HEAD><TITLE>Hello</TITLE></HEAD><BODY>")
sys.stdout.write("<H1>Hello, %s!</H1>" % html.escape(name))
sys.stdout.write("<P>Served by %s to %s.</P>" % (html.escape(os.environ.get("SERVER_SOFTWARE", "")),
                                                html.escape(os.environ.get("REMOTE_ADDR", ""))))
sys.stdout.write("<P><A HREF=\"/form.html\">Again</A></P></BODY></HTML>\n")
