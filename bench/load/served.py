#!/usr/bin/env python3
"""Opens CLIENTS keep-alive connections at once, each asking for PATH in a loop
for SECONDS, and says how many were served at all and how long each waited
for its first answer. A throughput figure alone hides clients that waited.

    served.py HOST PORT PATH CLIENTS SECONDS

One thread drives every connection without blocking (selectors), so the
client itself does not hold a thousand connections back.
"""
import errno
import resource
import selectors
import socket
import statistics
import sys
import time

host, port, path, clients, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
request = f"GET {path} HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n".encode()
first = [None] * clients   # seconds from the start to the first answer
answers = [0] * clients
selector = selectors.DefaultSelector()


class Client:
    def __init__(self, index):
        self.index = index
        self.pending = b""
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        code = self.sock.connect_ex((host, port))
        if code not in (0, errno.EINPROGRESS):
            raise OSError(code, "connect")
        self.sending = request
        selector.register(self.sock, selectors.EVENT_WRITE, self)

    def close(self):
        selector.unregister(self.sock)
        self.sock.close()

    def on_ready(self, mask):
        if self.sending:
            sent = self.sock.send(self.sending)
            self.sending = self.sending[sent:]
            if not self.sending:
                selector.modify(self.sock, selectors.EVENT_READ, self)
            return
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError
        self.pending += chunk
        while True:
            head_end = -1
            for mark in (b"\r\n\r\n", b"\n\n"):
                at = self.pending.find(mark)
                if at >= 0 and (head_end < 0 or at + len(mark) < head_end):
                    head_end = at + len(mark)
            if head_end < 0:
                return
            length = 0
            for line in self.pending[:head_end].split(b"\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if len(self.pending) < head_end + length:
                return
            self.pending = self.pending[head_end + length:]
            if first[self.index] is None:
                first[self.index] = time.monotonic() - start
            answers[self.index] += 1
            self.sending = request
            selector.modify(self.sock, selectors.EVENT_WRITE, self)
            return


start = time.monotonic()
deadline = start + seconds
live = []
for i in range(clients):
    try:
        live.append(Client(i))
    except OSError:
        pass
while live and time.monotonic() < deadline:
    for key, mask in selector.select(timeout=max(0.0, deadline - time.monotonic())):
        client = key.data
        try:
            client.on_ready(mask)
        except (OSError, ConnectionError, ValueError):
            client.close()
            live.remove(client)
for client in live:
    client.close()

served = [t for t in first if t is not None]
if served:
    print(f"{len(served)} of {clients} connections served within {seconds:.0f}s; first answer after "
          f"median {statistics.median(served) * 1000:.1f} ms, max {max(served) * 1000:.1f} ms; "
          f"answers per served connection min {min(a for a in answers if a)} max {max(answers)}")
else:
    print(f"0 of {clients} connections served within {seconds:.0f}s")
