#!/usr/bin/env python3
"""Holds COUNT long polls of GET /v1/chrome/events open, each on its own keep-alive connection,
asking again whenever one is answered. Touches READY_FILE once all are asked; on SIGUSR1 reports
and exits, non-zero when a connection failed or an answer was not 200.

    hold_polls.py PORT TOKEN COUNT READY_FILE
"""
import asyncio
import signal
import sys
from pathlib import Path

port, token, count, ready_file = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), Path(sys.argv[4])
request = (f"GET /v1/chrome/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
           f"Authorization: Bearer {token}\r\n\r\n").encode()
stats = {"answered": 0, "not 200": 0, "failed": 0}


async def poll(opened):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        stats["failed"] += 1
        opened.release()
        return
    writer.write(request)
    await writer.drain()
    opened.release()
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            await reader.readexactly(length)
            stats["answered"] += 1
            if status != 200:
                stats["not 200"] += 1
            writer.write(request)
            await writer.drain()
    except (OSError, asyncio.IncompleteReadError, ValueError):
        stats["failed"] += 1


async def main():
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGUSR1, done.set)
    opened = asyncio.Semaphore(0)
    tasks = []
    for i in range(count):
        tasks.append(asyncio.create_task(poll(opened)))
        if i % 200 == 199:  # within the listen backlog
            for _ in range(200):
                await opened.acquire()
    for _ in range(count % 200):
        await opened.acquire()
    await asyncio.sleep(1)
    ready_file.touch()
    await done.wait()
    held = sum(1 for t in tasks if not t.done())
    print(f"long polls: {held} of {count} held at the end, {stats['answered']} answered "
          f"({stats['not 200']} not 200), {stats['failed']} connections failed")
    for t in tasks:
        t.cancel()
    return 0 if stats["failed"] == 0 and stats["not 200"] == 0 and held == count else 1


sys.exit(asyncio.run(main()))
