#!/usr/bin/env python3
"""Talks to the real binary with a widely used WebSocket client library that is not ours."""

import asyncio
import json
import os
import subprocess
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from service_process import free_port, wait_for_line  # noqa: E402


async def session(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", compression=None) as ws:
        await ws.send(json.dumps({"auction_id": "i1", "user_id": "py", "amount": 1500.25}))
        update = json.loads(await asyncio.wait_for(ws.recv(), 5))
        assert update["type"] == "BID_UPDATE", update
        assert update["data"]["auction_id"] == "i1", update
        assert update["data"]["user_id"] == "py", update
        assert update["data"]["amount"] == 1500.25, update
        assert isinstance(update["data"]["timestamp"], int), update

        await ws.send(json.dumps({"auction_id": "i1", "user_id": "py", "amount": 10}))
        reply = await asyncio.wait_for(ws.recv(), 5)
        assert reply == "error: bid amount 10.00 must be higher than current price 1500.25", reply

        await ws.send(b'{"auction_id":"i1","amount":1600}')  # binary, treated like text
        update = json.loads(await asyncio.wait_for(ws.recv(), 5))
        assert update["data"]["amount"] == 1600, update

        pong = await ws.ping(b"hello")
        await asyncio.wait_for(pong, 5)
    assert ws.close_code == 1000, ws.close_code


def main():
    binary = sys.argv[1]
    port = free_port()
    proc = subprocess.Popen([binary, "-addr", f"127.0.0.1:{port}"], stderr=subprocess.PIPE)
    try:
        wait_for_line(proc, "Starting Velmora on")
        asyncio.run(asyncio.wait_for(session(port), 20))
        lines = wait_for_line(proc, "Client unregistered. Total clients: 0")
        assert any("error: websocket: close 1000 (normal)" in l for l in lines), lines
    finally:
        proc.kill()
        proc.wait()
    print("interop: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
