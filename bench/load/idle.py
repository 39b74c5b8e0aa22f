#!/usr/bin/env python3
"""Holds COUNT keep-alive connections open and idle (each answered once) and
reports the server's resident memory without and with them, and what a new
client's connection-per-request exchange costs without and with them.

    idle.py HOST PORT PATH COUNT PID [SAMPLES]

PID is the server's process; its children's memory is added (nginx's
workers). The exchanges are timed one after the other: median and p99.
"""
import resource
import socket
import statistics
import sys
import time

from server_rss import rss_kib

host, port, path, count, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
samples = int(sys.argv[6]) if len(sys.argv) > 6 else 300
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
keep = f"GET {path} HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n".encode()
close = f"GET {path} HTTP/1.0\r\n\r\n".encode()


def read_one(conn):
    data = b""
    while b"\n\n" not in data and b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError
        data += chunk
    head, _, body = data.partition(b"\n\n") if b"\n\n" in data else data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError
        body += chunk


def new_clients():
    """Median and p99 in ms of the exchanges answered, and how many were not
    (each waits at most 2 s)."""
    times = []
    lost = 0
    for _ in range(samples):
        started = time.monotonic()
        try:
            with socket.create_connection((host, port), timeout=2) as conn:
                conn.sendall(close)
                while conn.recv(65536):
                    pass
            times.append(time.monotonic() - started)
        except OSError:
            lost += 1
    if not times:
        return float("nan"), float("nan"), lost
    times.sort()
    return statistics.median(times) * 1000, times[max(0, int(len(times) * 0.99) - 1)] * 1000, lost


before_rss = rss_kib(pid)
before = new_clients()
held = []
failed = 0
opened = time.monotonic()
for i in range(count):
    try:
        conn = socket.create_connection((host, port), timeout=10)
        conn.sendall(keep)
        read_one(conn)
        held.append(conn)
    except (OSError, ConnectionError):
        failed += 1
opened = time.monotonic() - opened
time.sleep(1)
with_rss = rss_kib(pid)
beside = new_clients()
# The idle ones are still served.
still = 0
for conn in held[:: max(1, len(held) // 100)]:
    try:
        conn.sendall(keep)
        read_one(conn)
        still += 1
    except (OSError, ConnectionError):
        pass
for conn in held:
    conn.close()
per = (with_rss - before_rss) * 1024 / max(1, len(held))
print(f"{len(held)} idle connections held ({failed} failed, opened in {opened:.1f}s); RSS {before_rss} KiB -> "
      f"{with_rss} KiB ({per:.0f} bytes each); a new client alone: median {before[0]:.2f} ms p99 {before[1]:.2f} ms"
      f"{f' ({before[2]} unanswered)' if before[2] else ''}; beside them: median {beside[0]:.2f} ms p99 {beside[1]:.2f} ms"
      f"{f' ({beside[2]} of {samples} unanswered within 2 s)' if beside[2] else ''}; "
      f"{still} of {len(held[:: max(1, len(held) // 100)])} sampled idle connections served again")
