#!/usr/bin/python3
"""Echoes a request the standard CGI way: environment, standard input, argv."""
import os
import sys
from urllib.parse import parse_qs

length = int(os.environ.get("CONTENT_LENGTH") or "0")
body = sys.stdin.buffer.read(length) if length > 0 else b""
form = parse_qs(body.decode("utf-8"), keep_blank_values=True)
query = parse_qs(os.environ.get("QUERY_STRING", ""), keep_blank_values=True)

lines = ["method=" + os.environ["REQUEST_METHOD"],
         "script=" + os.environ["SCRIPT_NAME"],
         "agent=" + os.environ["User Agent"],
         "argv=" + repr(sys.argv[1:])]
lines += ["form %s=%s" % (name, form[name][0]) for name in sorted(form)]
lines += ["query %s=%s" % (name, query[name][0]) for name in sorted(query)]
text = "\n".join(lines) + "\n"

sys.stdout.write("Content-Type: text/plain\r\n")
sys.stdout.write("Content-Length: %d\r\n\r\n" % len(text.encode("utf-8")))
sys.stdout.write(text)
