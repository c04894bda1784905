#!/usr/bin/env python3
"""Soak: the sanitizer build of the server against a mixed crowd, for a bounded time.

    fuzz/soak.py --binary build/test/velmora --seconds 300 [--results fuzz/RESULTS.md]

The crowd: honest bidders (who read every update), watchers, clients that vanish in the
middle of a frame, clients that stop reading (they must be dropped), clients sending
malformed frames, oversize messages, invalid JSON, pings with payloads, slow handshakes,
and health checks. At the end the run checks that the service still answers and takes
bids, that every client that kept reading saw every accepted bid of every auction in order
(the server's "Bid accepted" log lines are the record), that descriptors and resident
memory are back near their level before the crowd, and that no sanitizer reported anything.
Exit status 0 when every check holds.
"""

import argparse
import asyncio
import base64
import datetime
import hashlib
import json
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
AUCTIONS = [f"soak-{i}" for i in range(20)]
UPDATE_TAIL = ',"type":"BID_UPDATE"}'

TEXT, BINARY, CLOSE, PING, PONG = 1, 2, 8, 9, 10


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- A raw WebSocket client ------------------------------------------------------------

def client_frame(opcode, payload=b"", fin=True, mask=True, rsv=0):
    if isinstance(payload, str):
        payload = payload.encode()
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class Ws:
    """One client connection. recv() answers pings and joins fragments."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def connect(cls, port, slow=False, rcvbuf=None, timeout=10):
        sock = socket.socket()
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.setblocking(False)
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port)),
                               timeout)
        reader, writer = await asyncio.open_connection(sock=sock, limit=1 << 20)
        key = base64.b64encode(os.urandom(16))
        request = (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                   b"Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                   b"Sec-WebSocket-Version: 13\r\n\r\n" % (port, key))
        if slow:
            for i in range(0, len(request), 3):
                writer.write(request[i:i + 3])
                await writer.drain()
                await asyncio.sleep(0.01)
        else:
            writer.write(request)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        if not head.startswith(b"HTTP/1.1 101 ") or b"Sec-WebSocket-Accept: " + accept not in head:
            raise Failure(f"upgrade refused: {head[:200]!r}")
        return cls(reader, writer)

    def send(self, opcode, payload=b"", **kw):
        self.writer.write(client_frame(opcode, payload, **kw))

    async def frame(self):
        b0, b1 = await self.reader.readexactly(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", await self.reader.readexactly(8))[0]
        if b1 & 0x80:
            raise Failure("a masked frame from the server")
        return bool(b0 & 0x80), b0 & 0x0F, await self.reader.readexactly(n)

    async def recv(self):
        """The next message or close frame: (opcode, payload)."""
        data, opcode = b"", None
        while True:
            fin, op, payload = await self.frame()
            if op == PING:
                self.send(PONG, payload)
                continue
            if op in (CLOSE, PONG):
                return op, payload
            if opcode is None:
                opcode = op
            data += payload
            if fin:
                return opcode, data

    async def recv_not_update(self, timeout=10):
        """The next message that is not an update (updates reach every client)."""
        while True:
            op, payload = await asyncio.wait_for(self.recv(), timeout)
            if not (op == TEXT and payload.startswith(b'{"data":')):
                return op, payload

    async def expect_end(self, timeout=10):
        """The server closes the connection: nothing but updates before the end."""
        while True:
            try:
                op, payload = await asyncio.wait_for(self.recv(), timeout)
            except (asyncio.IncompleteReadError, ConnectionError):
                return
            if not (op == TEXT and payload.startswith(b'{"data":')):
                raise Failure(f"after the close: {op} {payload[:80]!r}")

    def abort(self):
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.writer.close()

    def close(self):
        self.writer.close()


def parse_update(payload):
    update = json.loads(payload)
    data = update["data"]
    return data["auction_id"], data["user_id"], f"{data['amount']:.2f}"


# ---- The crowd -------------------------------------------------------------------------

class Crowd:
    def __init__(self, server, seconds, rng, auctions):
        self.server, self.port = server, server.port
        self.seconds, self.rng, self.auctions = seconds, rng, auctions
        self.stop = False
        self.readers = []      # the clients that keep reading: [(name, [updates], ws)]
        self.prices = {a: 1000.0 for a in auctions}
        self.counts = {}       # what each kind of churn client did
        self.failures = []
        self.stalled = {"dropped": 0, "not dropped": 0, "updates kept": 0}

    def count(self, kind):
        self.counts[kind] = self.counts.get(kind, 0) + 1

    def fail(self, text):
        if len(self.failures) < 50:
            self.failures.append(text)

    async def reader(self, ws, name, view):
        try:
            while True:
                op, payload = await ws.recv()
                if op == CLOSE:
                    if not self.stop:
                        self.fail(f"{name}: closed by the server: {payload!r}")
                    return
                if op == TEXT and payload.startswith(b'{"data":'):
                    auction, user, amount = parse_update(payload)
                    view.append((auction, user, amount))
                    self.prices[auction] = max(self.prices.get(auction, 0), float(amount))
                elif not payload.startswith(b"error: "):
                    self.fail(f"{name}: unexpected message {payload[:80]!r}")
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            if not self.stop:
                self.fail(f"{name}: connection lost: {e!r}")
        except asyncio.CancelledError:
            pass

    async def watcher(self, index, ready):
        ws = await Ws.connect(self.port)
        view = []
        self.readers.append((f"watcher {index}", view, ws))
        ready.set_result(None)
        await self.reader(ws, f"watcher {index}", view)

    async def bidder(self, index, ready, go, rate):
        ws = await Ws.connect(self.port)
        view = []
        name = f"bidder {index}"
        self.readers.append((name, view, ws))
        reading = asyncio.create_task(self.reader(ws, name, view))
        ready.set_result(None)
        # Long ids of "<", which the service writes six bytes long, make updates big, so
        # that a client that stops reading falls behind soon.
        user = f"b{index}" + "<" * self.rng.randint(200, 440)
        await go.wait()
        while not self.stop:
            # Mostly auctions of its own, so that most bids are accepted; some anywhere, so
            # that bidders also race each other.
            mine = self.auctions[index % len(self.auctions)::8] or self.auctions
            auction = self.rng.choice(mine if self.rng.random() < 0.8 else self.auctions)
            amount = round(self.prices[auction] + self.rng.uniform(0.01, 25), 2)
            ws.send(TEXT, json.dumps({"auction_id": auction, "user_id": user, "amount": amount}))
            await ws.writer.drain()
            await asyncio.sleep(self.rng.expovariate(rate))
        return reading

    # Churn: each kind checks the answer it must get.

    async def abrupt(self):
        ws = await Ws.connect(self.port)
        frame = client_frame(TEXT, b"x" * self.rng.randint(20, 400))
        ws.writer.write(frame[:self.rng.randint(1, len(frame) - 1)])
        await ws.writer.drain()
        await asyncio.sleep(self.rng.uniform(0, 0.2))
        ws.abort() if self.rng.random() < 0.5 else ws.close()

    async def malformed(self):
        ws = await Ws.connect(self.port)
        kind = self.rng.choice(["unmasked", "rsv", "opcode", "control"])
        if kind == "unmasked":
            ws.send(TEXT, b"hi", mask=False)
            reason = b"bad MASK"
        elif kind == "rsv":
            ws.send(TEXT, b"hi", rsv=0x40)
            reason = b"RSV1 set"
        elif kind == "opcode":
            ws.send(3, b"hi")
            reason = b"bad opcode 3"
        else:
            ws.send(PING, b"p", fin=False)
            reason = b"FIN not set on control"
        op, payload = await ws.recv_not_update()
        if op != CLOSE or payload != struct.pack(">H", 1002) + reason:
            raise Failure(f"malformed {kind}: got {op} {payload!r}")
        await ws.expect_end()
        ws.close()

    async def oversize(self):
        ws = await Ws.connect(self.port)
        ws.send(TEXT, b"{" + b" " * self.rng.randint(512, 2000) + b"}")
        try:
            op, payload = await ws.recv_not_update()
        except ConnectionResetError:
            # The server closes with the rest of the message unread, which resets the
            # connection; a client still behind on its updates loses the close frame then.
            self.count("oversize reset")
            ws.close()
            return
        if op != CLOSE or payload != struct.pack(">H", 1009):
            raise Failure(f"oversize: got {op} {payload!r}")
        await ws.expect_end()
        ws.close()

    async def invalid_json(self):
        ws = await Ws.connect(self.port)
        ws.send(TEXT, self.rng.choice([b"{oops", b"", b"[1,2]", b'{"amount":"12"}', b"\xff"]))
        op, payload = await ws.recv_not_update()
        if op != TEXT or not payload.startswith(b"error: invalid bid payload: "):
            raise Failure(f"invalid JSON: got {op} {payload!r}")
        ws.send(CLOSE, struct.pack(">H", 1000))
        op, payload = await ws.recv_not_update()
        if op != CLOSE or payload != struct.pack(">H", 1000):
            raise Failure(f"close 1000: got {op} {payload!r}")
        await ws.expect_end()
        ws.close()

    async def pinger(self):
        ws = await Ws.connect(self.port)
        payload = os.urandom(self.rng.randint(0, 125))
        ws.send(PING, payload)
        op, got = await ws.recv_not_update()
        if op != PONG or got != payload:
            raise Failure(f"ping: got {op} {got!r}")
        ws.send(CLOSE, struct.pack(">H", 1001))
        op, got = await ws.recv_not_update()
        if op != CLOSE or got != struct.pack(">H", 1001):
            raise Failure(f"close 1001: got {op} {got!r}")
        await ws.expect_end()
        ws.close()

    async def slow_handshake(self):
        ws = await Ws.connect(self.port, slow=True)
        await asyncio.sleep(self.rng.uniform(0, 1))
        ws.close()

    async def health(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        writer.write(b"GET /health HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n")
        answer = await asyncio.wait_for(reader.read(), 10)
        writer.close()
        if not answer.startswith(b"HTTP/1.1 200 OK") or not answer.endswith(b"\r\n\r\nVelmora Online"):
            raise Failure(f"health: {answer[:200]!r}")

    async def stall(self, seconds):
        """Stops reading for a while, then reads what it was sent: an in-order run of the
        updates, and, if it fell too far behind, the end of its connection."""
        ws = await Ws.connect(self.port, rcvbuf=4096)
        await asyncio.sleep(seconds)
        got, dropped = [], False
        until = time.monotonic() + 20
        try:
            while time.monotonic() < until:
                op, payload = await asyncio.wait_for(ws.recv(), 3)
                if op == CLOSE:
                    if payload != b"":
                        raise Failure(f"stalled: close payload {payload!r}")
                    dropped = True
                    break
                got.append(parse_update(payload))
        except (asyncio.IncompleteReadError, ConnectionError):
            dropped = True
        except asyncio.TimeoutError:
            pass
        ws.close()
        self.stalled["dropped" if dropped else "not dropped"] += 1
        self.stalled["updates kept"] += len(got)
        return got

    async def churn(self, kind, *args):
        self.count(kind)
        try:
            result = await asyncio.wait_for(getattr(self, kind)(*args), 30 + sum(args))
            if kind == "stall":
                self.stalled_views.append(result)
        except Failure as e:
            self.fail(str(e))
        except Exception as e:  # noqa: BLE001 - any other failure is a finding too
            self.fail(f"{kind}: {e!r}")

    async def run(self, watchers=6, bidders=8, rate=12.0, stall_seconds=45):
        self.stalled_views = []
        ready = []
        long_lived = []
        for i in range(watchers):
            f = asyncio.get_running_loop().create_future()
            long_lived.append(asyncio.create_task(self.watcher(i, f)))
            ready.append(f)
        await asyncio.wait_for(asyncio.gather(*ready), 30)
        # Every reader is connected before the first bid.
        ready = []
        bidding = []
        go = asyncio.Event()
        for i in range(bidders):
            f = asyncio.get_running_loop().create_future()
            bidding.append(asyncio.create_task(self.bidder(i, f, go, rate)))
            ready.append(f)
        await asyncio.wait_for(asyncio.gather(*ready), 30)
        # The upgrade is answered before the hub has the client: wait for all of them.
        everyone = str(watchers + bidders)
        if not await wait_for(lambda: client_count(self.server) == everyone, 30):
            raise Failure("the readers were not all registered")
        go.set()

        kinds = ["abrupt", "malformed", "oversize", "invalid_json", "pinger", "slow_handshake",
                 "health"]
        churning = set()
        end = time.monotonic() + self.seconds
        next_stall = time.monotonic() + 5
        while time.monotonic() < end:
            if len(churning) < 40:
                task = asyncio.create_task(self.churn(self.rng.choice(kinds)))
                churning.add(task)
                task.add_done_callback(churning.discard)
            if (stall_seconds and time.monotonic() >= next_stall and
                    time.monotonic() + stall_seconds + 5 < end):
                task = asyncio.create_task(self.churn("stall", stall_seconds))
                churning.add(task)
                task.add_done_callback(churning.discard)
                next_stall = time.monotonic() + stall_seconds / 3
            await asyncio.sleep(self.rng.expovariate(20))
        self.stop = True
        readers = await asyncio.gather(*bidding)
        await asyncio.wait_for(asyncio.gather(*churning, return_exceptions=True), 120)
        return long_lived + readers


# ---- The server ------------------------------------------------------------------------

class Server:
    def __init__(self, binary, port, log_path):
        env = dict(os.environ)
        # A small quarantine: freed memory is reused soon, so resident size tracks what the
        # process keeps. Reports still stop the process and reach the log.
        options = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=16"
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen([binary, "-addr", f"127.0.0.1:{port}"],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, env=env)
        self.port = port

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self):
        return [line[20:] for line in self.text().splitlines()]

    def fds(self):
        return sorted(os.listdir(f"/proc/{self.process.pid}/fd"), key=int)

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.alive():
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(10)
        self.log.close()


async def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.05)
    return True


def client_count(server):
    """The hub's last logged count of clients."""
    counts = re.findall(r"Client (?:un)?registered\. Total clients: (\d+)", server.text())
    return counts[-1] if counts else None


def no_clients(server):
    return client_count(server) == "0"


async def settle(server):
    """Waits until every client has gone and nothing is left to close."""
    ok = await wait_for(lambda: no_clients(server), 30)
    await asyncio.sleep(2)
    return ok


async def warm_up(server, rng, seconds):
    """A short crowd first, so that the baseline includes what any first use sets up and
    the allocator's caches and the sanitizer's quarantine have filled."""
    crowd = Crowd(server, seconds, rng, [f"warm-{i}" for i in range(3)])
    clients = await crowd.run(watchers=2, bidders=8, stall_seconds=0)
    await asyncio.sleep(0.5)
    for _, _, ws in crowd.readers:
        ws.close()
    for task in clients:
        task.cancel()
    if crowd.failures:
        raise Failure("warm-up: " + "; ".join(crowd.failures))
    return await settle(server)


def accepted_bids(lines):
    """Every accepted bid, in order, per auction, as the server logged it."""
    pattern = re.compile(r"^Bid accepted: (.*) for (-?\d+\.\d\d) on item (.*)$")
    bids = {}
    for line in lines:
        m = pattern.match(line)
        if m:
            bids.setdefault(m.group(3), []).append((m.group(1), m.group(2)))
    return bids


def per_auction(view):
    out = {}
    for auction, user, amount in view:
        out.setdefault(auction, []).append((user, amount))
    return out


async def soak(args):
    rng = random.Random(args.seed)
    port = args.port or free_port()
    os.makedirs(args.workdir, exist_ok=True)
    server = Server(args.binary, port, os.path.join(args.workdir, "server.log"))
    checks = []  # (what, ok, detail)

    def check(what, ok, detail=""):
        checks.append((what, bool(ok), detail))

    try:
        if not await wait_for(lambda: "Starting Velmora on" in server.text(), 30):
            raise Failure("the server did not start: " + server.text()[-500:])
        await asyncio.sleep(0.5)
        if not await warm_up(server, rng, min(20, max(3, args.seconds // 10))):
            raise Failure("the warm-up crowd did not leave")
        base_fds, base_rss = server.fds(), server.rss_kib()
        warm_lines = len(server.lines())
        print(f"soak: baseline {len(base_fds)} descriptors, {base_rss} KiB resident; "
              f"crowd for {args.seconds} s", flush=True)

        started = time.monotonic()
        crowd = Crowd(server, args.seconds, rng, AUCTIONS)
        peak = [base_rss]

        async def sample():
            while True:
                peak[0] = max(peak[0], server.rss_kib())
                await asyncio.sleep(1)

        sampling = asyncio.create_task(sample())
        # A stalled client must be dropped by the hub before its missing pongs end it at 60 s.
        long_lived = await crowd.run(stall_seconds=min(50, max(5, args.seconds // 3)))
        # Let the last updates arrive, then everyone leaves politely.
        expected = accepted_bids(server.lines()[warm_lines:])
        total = sum(len(v) for v in expected.values())
        await wait_for(lambda: all(len(view) >= total for _, view, _ in crowd.readers), 30)
        for _, _, ws in crowd.readers:
            ws.send(CLOSE, struct.pack(">H", 1000))
        await asyncio.sleep(1)
        for task in long_lived:
            task.cancel()
        for _, _, ws in crowd.readers:
            ws.close()
        left = await settle(server)
        sampling.cancel()
        elapsed = time.monotonic() - started

        # Everyone who kept reading saw every accepted bid of every auction, in order.
        lines = server.lines()[warm_lines:]
        expected = accepted_bids(lines)
        total = sum(len(v) for v in expected.values())
        mismatched = [name for name, view, _ in crowd.readers if per_auction(view) != expected]
        check(f"{len(crowd.readers)} readers saw all {total} accepted bids in order",
              total > 0 and not mismatched, ", ".join(mismatched))
        rising = all(float(b[1]) > float(a[1]) for bids in expected.values()
                     for a, b in zip(bids, bids[1:]))
        check("every auction's accepted amounts rise", rising)
        # A stalled client's updates are an in-order run of one auction's accepted bids.
        runs_ok = True
        for got in crowd.stalled_views:
            for auction, bids in per_auction(got).items():
                whole = expected.get(auction, [])
                if not any(whole[i:i + len(bids)] == bids for i in range(len(whole) - len(bids) + 1)):
                    runs_ok = False
        check(f"stalled clients: {crowd.stalled['dropped']} dropped, "
              f"{crowd.stalled['not dropped']} not", runs_ok and
              (crowd.stalled["dropped"] > 0 or args.seconds < 120),
              "what they read was not an in-order run" if not runs_ok else "")
        check("every misbehaving client got its answer", not crowd.failures,
              "; ".join(crowd.failures[:10]))
        check("every client left", left)

        # The service still answers and takes bids.
        await crowd.health()
        ws = await Ws.connect(port)
        ws.send(TEXT, json.dumps({"auction_id": "after-soak", "user_id": "last", "amount": 1500}))
        op, payload = await asyncio.wait_for(ws.recv(), 10)
        check("health answers and a new bid is accepted",
              op == TEXT and payload.startswith(b'{"data":{"auction_id":"after-soak","user_id":"last",'
                                                b'"amount":1500,'), repr(payload[:120]))
        ws.send(CLOSE, struct.pack(">H", 1001))
        await asyncio.wait_for(ws.recv(), 10)
        ws.close()
        await settle(server)

        end_fds, end_rss = server.fds(), server.rss_kib()
        check(f"descriptors back to {len(base_fds)}", end_fds == base_fds,
              f"before {base_fds}, after {end_fds}")
        rss_bound = base_rss + max(base_rss // 4, 32 * 1024)
        check(f"resident memory {end_rss} KiB within {rss_bound} KiB", 0 < end_rss <= rss_bound)
        report = [l for l in server.text().splitlines()
                  if "Sanitizer" in l or "runtime error:" in l or "SUMMARY:" in l]
        check("no sanitizer report", not report and server.alive(), "\n".join(report[:20]))

        figures = {
            "seconds": round(elapsed),
            "accepted": total,
            "auctions": len(expected),
            "readers": len(crowd.readers),
            "registered": sum(1 for l in lines if l.startswith("Client registered.")),
            "rejected": sum(1 for l in lines if l.startswith("Bid processing error:")),
            "churn": crowd.counts,
            "stalled": crowd.stalled,
            "fds": (len(base_fds), len(end_fds)),
            "rss": (base_rss, max(peak), end_rss),
        }
    finally:
        server.stop()
    return checks, figures


def render(checks, figures):
    f = figures
    churn = ", ".join(f"{k.replace('_', ' ')} {v}" for k, v in sorted(f["churn"].items()))
    lines = [
        f"- {f['seconds']} s; {f['registered']} WebSocket connections; {f['accepted']:,} bids "
        f"accepted on {f['auctions']} auctions and {f['rejected']:,} refused",
        f"- misbehaving and short-lived clients: {churn}",
        f"- clients that stopped reading: {f['stalled']['dropped']} dropped, "
        f"{f['stalled']['not dropped']} not (too little sent to them meanwhile)",
        f"- descriptors: {f['fds'][0]} before the crowd, {f['fds'][1]} after",
        f"- resident memory: {f['rss'][0] / 1024:.1f} MiB before, {f['rss'][1] / 1024:.1f} MiB "
        f"peak, {f['rss'][2] / 1024:.1f} MiB after",
        "",
        "| check | result |",
        "|---|---|",
    ]
    for what, ok, _ in checks:
        lines.append(f"| {what} | {'ok' if ok else 'FAILED'} |")
    return "\n".join(lines)


def write_results(path, text):
    begin, end = "<!-- soak figures -->", "<!-- end soak figures -->"
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    block = f"{begin}\nLast `make soak` ({when}), sanitizer build:\n\n{text}\n{end}"
    old = open(path).read() if os.path.exists(path) else "# Reliability figures\n\n"
    if begin in old and end in old:
        new = old[:old.index(begin)] + block + old[old.index(end) + len(end):]
    else:
        new = old.rstrip("\n") + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(new)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "test", "velmora"))
    parser.add_argument("--seconds", type=int, default=300)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--workdir", default=os.path.join(ROOT, "build", "soak"))
    parser.add_argument("--results", help="file whose soak figures to replace")
    args = parser.parse_args()

    checks, figures = asyncio.run(asyncio.wait_for(soak(args), args.seconds + 600))
    text = render(checks, figures)
    print(text)
    for what, ok, detail in checks:
        if not ok and detail:
            print(f"soak: {what}: {detail}", file=sys.stderr)
    ok = all(ok for _, ok, _ in checks)
    if args.results and ok:
        write_results(args.results, text)
    print(f"soak: {'passed' if ok else 'FAILED'}; server log in {args.workdir}/server.log")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
