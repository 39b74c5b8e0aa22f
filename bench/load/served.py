#!/usr/bin/env python3
"""Opens CLIENTS keep-alive connections at once, each asking for PATH in a loop
for SECONDS, and says how many were served at all and how long each waited
for its first answer. A throughput figure alone hides clients that waited.

    served.py HOST PORT PATH CLIENTS SECONDS
"""
import socket
import statistics
import sys
import threading
import time

host, port, path, clients, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
request = f"GET {path} HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n".encode()
start = time.monotonic()
deadline = start + seconds
first = [None] * clients   # seconds from the start to the first answer
answers = [0] * clients


def read_response(conn, pending):
    """Reads one response (header and Content-Length bytes); returns what is left over."""
    while b"\r\n\r\n" not in pending and b"\n\n" not in pending:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError
        pending += chunk
    ends = [(at + len(mark)) for mark in (b"\r\n\r\n", b"\n\n") if (at := pending.find(mark)) >= 0]
    head_end = min(ends)
    length = 0
    for line in pending[:head_end].split(b"\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = pending[head_end:]
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError
        body += chunk
    return body[length:]


def client(index):
    try:
        conn = socket.create_connection((host, port), timeout=max(0.1, deadline - time.monotonic()))
        pending = b""
        while time.monotonic() < deadline:
            conn.settimeout(max(0.05, deadline - time.monotonic()))
            conn.sendall(request)
            pending = read_response(conn, pending)
            if first[index] is None:
                first[index] = time.monotonic() - start
            answers[index] += 1
        conn.close()
    except (OSError, ConnectionError, ValueError):
        pass


threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(seconds + 5)

served = [t for t in first if t is not None]
if served:
    print(f"{len(served)} of {clients} connections served within {seconds:.0f}s; first answer after "
          f"median {statistics.median(served) * 1000:.1f} ms, max {max(served) * 1000:.1f} ms; "
          f"answers per served connection min {min(a for a in answers if a)} max {max(answers)}")
else:
    print(f"0 of {clients} connections served within {seconds:.0f}s")
