#!/usr/bin/env python3
"""Slow clients beside a visitor: SENDERS clients send a request head a
header byte every 3 s, READERS clients fetch a large file reading 1 KiB a
second through a small window, and a visitor asks for a small page every
100 ms on a connection of its own. Reports how many of the visitor's
requests were answered within 0.5 s, its median and p99, and the server's
largest resident memory meanwhile.

    slow.py HOST PORT PID SMALL_PATH BIG_PATH [SENDERS] [READERS] [SECONDS]

PID is the server's process; its children's memory is added (nginx's
workers).
"""
import asyncio
import resource
import socket
import statistics
import sys
import time

from server_rss import rss_kib

host, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
small, big = sys.argv[4], sys.argv[5]
senders = int(sys.argv[6]) if len(sys.argv) > 6 else 200
readers = int(sys.argv[7]) if len(sys.argv) > 7 else 20
seconds = float(sys.argv[8]) if len(sys.argv) > 8 else 10.0
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def connect(receive_buffer=0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, (host, port))
    return sock


async def slow_sender(end):
    loop = asyncio.get_running_loop()
    try:
        sock = await connect()
        await loop.sock_sendall(sock, f"GET {small} HTTP/1.0\r\nX-Slow: ".encode())
        while time.monotonic() < end:
            await asyncio.sleep(3)
            await loop.sock_sendall(sock, b"s")
    except OSError:
        pass


async def slow_reader(end):
    loop = asyncio.get_running_loop()
    try:
        sock = await connect(4096)
        await loop.sock_sendall(sock, f"GET {big} HTTP/1.0\r\n\r\n".encode())
        while time.monotonic() < end:
            if not await loop.sock_recv(sock, 1024):
                return
            await asyncio.sleep(1)
    except OSError:
        pass


async def visit():
    loop = asyncio.get_running_loop()
    start = time.monotonic()
    sock = await connect()
    try:
        await loop.sock_sendall(sock, f"GET {small} HTTP/1.0\r\n\r\n".encode())
        while await loop.sock_recv(sock, 65536):
            pass
    finally:
        sock.close()
    return time.monotonic() - start


async def visitor(end, latencies):
    while time.monotonic() < end:
        try:
            latencies.append(await asyncio.wait_for(visit(), 2.0))
        except (asyncio.TimeoutError, OSError):
            latencies.append(float("inf"))
        await asyncio.sleep(0.1)


async def watch_memory(end, peak):
    while time.monotonic() < end:
        peak[0] = max(peak[0], rss_kib(pid))
        await asyncio.sleep(0.2)


async def main():
    end = time.monotonic() + seconds
    latencies, peak = [], [rss_kib(pid)]
    tasks = [asyncio.create_task(slow_sender(end + 2)) for _ in range(senders)]
    tasks += [asyncio.create_task(slow_reader(end + 2)) for _ in range(readers)]
    # The slow clients settle first: every worker of a server that waits on
    # clients is taken before the visitor comes.
    await asyncio.sleep(1.0)
    await asyncio.gather(visitor(end, latencies), watch_memory(end, peak))
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    within = sum(1 for t in latencies if t <= 0.5)
    finite = sorted(t for t in latencies if t != float("inf"))
    p99 = finite[int(len(finite) * 0.99) - 1] if finite else float("inf")
    median = statistics.median(finite) if finite else float("inf")
    print(f"visitor {within}/{len(latencies)} within 0.5 s ({100.0 * within / max(len(latencies), 1):.1f} %), "
          f"median {median * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms; peak RSS {peak[0]} KiB")


asyncio.run(main())
