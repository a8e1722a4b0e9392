#!/usr/bin/env python3
"""Hostile load on the local API, as another program on the machine could make it without the
token: IDLE connections that send nothing, STREAMS connections that send a chunk extension that
never ends, SLOW connections that send a request head a byte a second. Each connection the server
closes is opened again a second later, so the counts hold. Touches READY_FILE once all are open; on
SIGUSR1 reports what it did and exits.

    hostile.py PORT IDLE STREAMS SLOW READY_FILE
"""
import asyncio
import resource
import signal
import sys
from pathlib import Path

port, idle, streams, slow = (int(a) for a in sys.argv[1:5])
ready_file = Path(sys.argv[5])
stats = {"opened": 0, "closed by the server": 0, "streamed bytes": 0}
head = (f"GET /v1/folders HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUser-Agent: slow\r\n" + "X-Pad: a\r\n" * 64 + "\r\n").encode()
chunked = (f"POST /v1/chrome/send HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\n2;a=").encode()
endless = b"a" * 65536


async def connect(opened):
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            stats["opened"] += 1
            opened.release()
            return reader, writer
        except OSError:
            await asyncio.sleep(1)


async def closed_within(reader, seconds):
    try:
        return await asyncio.wait_for(reader.read(65536), seconds) == b""
    except asyncio.TimeoutError:
        return False
    except OSError:
        return True


async def hold_idle(reader, writer):
    while not await closed_within(reader, 3600):
        pass


async def send_slowly(reader, writer):
    for i in range(len(head)):
        writer.write(head[i:i + 1])
        if await closed_within(reader, 1):
            return


async def stream(reader, writer):
    writer.write(chunked)
    while True:
        writer.write(endless)
        await writer.drain()
        stats["streamed bytes"] += len(endless)


async def again(behave, opened):
    """One connection that behaves so until the server closes it, then a second later the next."""
    while True:
        reader, writer = await connect(opened)
        try:
            await behave(reader, writer)
        except OSError:
            pass
        stats["closed by the server"] += 1
        writer.close()
        await asyncio.sleep(1)


async def main():
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGUSR1, done.set)
    opened = asyncio.Semaphore(0)
    kinds = [hold_idle] * idle + [stream] * streams + [send_slowly] * slow
    tasks = []
    for i, kind in enumerate(kinds):
        tasks.append(asyncio.create_task(again(kind, opened)))
        if i % 200 == 199:  # within the listen backlog
            for _ in range(200):
                await opened.acquire()
    for _ in range(len(kinds) % 200):
        await opened.acquire()
    ready_file.touch()
    await done.wait()
    for t in tasks:
        t.cancel()
    print(f"hostile load: {idle} idle, {streams} streaming, {slow} slow; {stats['opened']} connections opened, "
          f"{stats['closed by the server']} closed by the server, {stats['streamed bytes'] >> 20} MiB streamed")


_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
asyncio.run(main())
