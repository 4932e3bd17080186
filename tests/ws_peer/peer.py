"""Websocket peer over plain TCP with Debian's python3-websockets, speaking
the same small protocol as plain.js:
    python3 peer.py server <port> <log>
    python3 peer.py client <url> <log>
"""
import asyncio
import sys

import websockets

MAX_SIZE = 64 * 1024 * 1024


async def serve(ws, *_):
    await ws.send("hello")
    try:
        async for m in ws:
            if isinstance(m, str) and m.startswith("cmd:"):
                parts = m.split(":")
                what = parts[1]
                if what == "fragments":
                    await ws.send(["frag", "men", "ted"])
                    await ws.send([b"\x01\x02", b"\x03"])
                elif what == "ping":
                    waiter = await ws.ping(parts[2])
                    await waiter
                    await ws.send("pong:" + parts[2])
                elif what == "close":
                    await ws.close(int(parts[2]), parts[3])
                continue
            await ws.send(m)
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    with open(sys.argv[3], "a") as f:
        f.write(f"closed {ws.close_code} {ws.close_reason}\n")


async def main():
    mode, target = sys.argv[1], sys.argv[2]
    if mode == "server":
        async with websockets.serve(serve, "127.0.0.1", int(target), max_size=MAX_SIZE, compression=None):
            print("ready", flush=True)
            await asyncio.Future()
    else:
        async with websockets.connect(target, max_size=MAX_SIZE, compression=None) as ws:
            await serve(ws)


asyncio.run(main())
