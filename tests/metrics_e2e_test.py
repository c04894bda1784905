#!/usr/bin/env python3
"""Runs a scripted session against the real binary with -metrics-addr, then reads /metrics
with a real Prometheus parser and checks the whole text with promtool."""

import asyncio
import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from service_process import free_port, start_redis, wait_for_line  # noqa: E402

PROMTOOL = "/usr/bin/promtool"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def request(port, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode()
    finally:
        conn.close()


def scrape_text(port):
    deadline = time.monotonic() + 10
    while True:
        try:
            status, headers, body = request(port, "GET", "/metrics")
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    assert status == 200, status
    assert headers["Content-Type"] == CONTENT_TYPE, headers
    return body


class Scrape:
    """One scrape, as the Prometheus client library's parser reads it."""

    def __init__(self, port):
        self.text = scrape_text(port)
        self.samples = {}
        self.types = {}
        for family in text_string_to_metric_families(self.text):
            self.types[family.name] = family.type
            for sample in family.samples:
                key = (sample.name, tuple(sorted(sample.labels.items())))
                assert key not in self.samples, key
                self.samples[key] = sample.value

    def value(self, name, **labels):
        return self.samples[(name, tuple(sorted(labels.items())))]

    def has(self, name):
        return any(key[0] == name for key in self.samples)


def wait_for(port, check, what, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        scrape = Scrape(port)
        if check(scrape):
            return scrape
        if time.monotonic() > deadline:
            raise AssertionError(f"never {what}:\n{scrape.text}")
        time.sleep(0.05)


def check_promtool(text):
    result = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(),
                            capture_output=True, timeout=30)
    assert result.returncode == 0, (result.stdout, result.stderr, text)


def start(args):
    proc = subprocess.Popen(args, stderr=subprocess.PIPE)
    wait_for_line(proc, "Starting Velmora on")
    # Every accepted bid writes a log line: the pipe must keep being emptied, or the
    # server stops at its next line.
    proc.log = []
    proc.drain = threading.Thread(target=lambda: proc.log.extend(proc.stderr), daemon=True)
    proc.drain.start()
    return proc


def stop(proc):
    proc.kill()
    proc.wait()
    if hasattr(proc, "drain"):
        proc.drain.join(5)


def slow_reader(port):
    """A WebSocket client that shakes hands and then never reads, behind a small buffer."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(5)
    sock.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101 "), head
    return sock


def bid(auction, user, amount):
    return json.dumps({"auction_id": auction, "user_id": user, "amount": amount})


async def memory_session(port, metrics_port):
    # A fast client: the library reads everything at once, whatever this test does.
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", compression=None,
                                  max_queue=None) as fast:
        received = 0

        await fast.send(bid("m1", "fast", 1500))
        update = json.loads(await asyncio.wait_for(fast.recv(), 5))
        assert update["type"] == "BID_UPDATE", update
        received += 1
        await fast.send(bid("m1", "fast", 10))
        reply = await asyncio.wait_for(fast.recv(), 5)
        assert reply.startswith("error: bid amount 10.00"), reply
        received += 1
        await fast.send("not json")
        reply = await asyncio.wait_for(fast.recv(), 5)
        assert reply.startswith("error: "), reply
        received += 1
        sent = 3

        slow = slow_reader(port)
        wait_for(metrics_port, lambda s: s.value("velmora_clients_connected") == 2,
                 "two clients connected")

        # Large updates, so that the slow reader's buffers fill after few of them; the
        # fast client keeps reading all along.
        name = "f" * 400
        amount = 1500
        dropped = False
        for _ in range(40):
            for _ in range(250):
                amount += 1
                await fast.send(bid("m1", name, amount))
                sent += 1
            while received < sent:
                await asyncio.wait_for(fast.recv(), 10)
                received += 1
            scrape = Scrape(metrics_port)
            if scrape.value("velmora_clients_dropped_total", cause="slow_reader") >= 1:
                dropped = True
                break
        assert dropped, "the slow reader was never dropped"
        accepted = amount - 1500 + 1
        assert scrape.value("velmora_clients_connected") == 1, scrape.text
    assert fast.close_code == 1000, fast.close_code
    slow.close()
    return sent, received, accepted


def memory_mode(binary):
    port, metrics_port = free_port(), free_port()
    proc = start([binary, "-addr", f"127.0.0.1:{port}", "-metrics-addr",
                  f"127.0.0.1:{metrics_port}"])
    try:
        first = Scrape(metrics_port)
        check_promtool(first.text)
        assert first.value("velmora_clients_connected") == 0, first.text
        assert first.value("process_open_fds") > 0, first.text
        assert not first.has("velmora_redis_connected"), first.text
        assert not first.has("velmora_redis_bid_call_seconds_count"), first.text
        assert not first.has("velmora_ready"), first.text
        assert first.value("velmora_auctions", state="live") == 0, first.text
        assert first.value("velmora_auctions", state="ended") == 0, first.text
        assert first.value("velmora_auctions_limit") == 1000000, first.text
        assert first.types["velmora_auctions"] == "gauge", first.types
        fds_at_start = first.value("process_open_fds")

        # What the metrics listener answers besides GET /metrics.
        status, headers, body = request(metrics_port, "HEAD", "/metrics")
        assert status == 200 and body == "", (status, body)
        assert headers["Content-Type"] == CONTENT_TYPE, headers
        assert int(headers["Content-Length"]) > 0, headers
        for path in ["/", "/ws", "/health", "/metrics/x"]:
            status, _, _ = request(metrics_port, "GET", path)
            assert status == 404, (path, status)
        status, headers, _ = request(metrics_port, "POST", "/metrics")
        assert status == 405 and headers["Allow"] == "GET, HEAD", (status, headers)
        # ...and the service's own address still has no /metrics.
        status, _, _ = request(port, "GET", "/metrics")
        assert status == 404, status

        status, _, _ = request(port, "GET", "/ws")  # not a WebSocket handshake
        assert status == 400, status
        status, _, _ = request(port, "GET", "/health")
        assert status == 200, status

        sent, received, accepted = asyncio.run(
            asyncio.wait_for(memory_session(port, metrics_port), 120))

        # Both connections are gone once the server holds no more descriptors than at start.
        last = wait_for(
            metrics_port, lambda s: s.value("velmora_clients_connected") == 0 and
            s.value("process_open_fds") <= fds_at_start, "both connections closed")
        check_promtool(last.text)
        v = last.value
        assert v("velmora_connections_upgraded_total") == 2, last.text
        assert v("velmora_handshakes_refused_total", status="400") == 1, last.text
        for status in ["403", "405", "500"]:
            assert v("velmora_handshakes_refused_total", status=status) == 0, last.text
        assert v("velmora_messages_received_total") == sent, (sent, last.text)
        assert v("velmora_bids_total", result="accepted") == accepted, (accepted, last.text)
        assert v("velmora_bids_total", result="too_low") == 1, last.text
        assert v("velmora_bids_total", result="invalid_payload") == 1, last.text
        for result in ["ended", "closed", "limit_reached", "store_unavailable",
                       "store_timed_out", "store_unanswered"]:
            assert v("velmora_bids_total", result=result) == 0, (result, last.text)
        assert v("velmora_updates_broadcast_total") == accepted, last.text
        # One auction, m1, opened an hour ago at most: live.
        assert v("velmora_auctions", state="live") == 1, last.text
        assert v("velmora_auctions", state="ended") == 0, last.text
        # Every message the fast client read was delivered; of the broadcast, the slow
        # reader got some before it was dropped.
        delivered = v("velmora_messages_delivered_total")
        assert received <= delivered < received + accepted, (received, delivered)
        # Dropped once, and only as a slow reader, though its writer and reader failed after.
        assert v("velmora_clients_dropped_total", cause="slow_reader") == 1, last.text
        for cause in ["pong_timeout", "read_error", "write_error"]:
            assert v("velmora_clients_dropped_total", cause=cause) == 0, (cause, last.text)

        decided = sent
        assert last.types["velmora_bid_decision_seconds"] == "histogram", last.types
        assert v("velmora_bid_decision_seconds_count") == decided, last.text
        assert v("velmora_bid_decision_seconds_bucket", le="+Inf") == decided, last.text
        assert v("velmora_bid_decision_seconds_sum") > 0, last.text
        buckets = sorted(
            (float(dict(key[1])["le"]), value) for key, value in last.samples.items()
            if key[0] == "velmora_bid_decision_seconds_bucket")
        assert all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:])), buckets

        # Every answer of the service address by status, the two upgrades included; the
        # metrics listener's own answers are not among them.
        answers = {dict(key[1])["code"]: value for key, value in last.samples.items()
                   if key[0] == "velmora_http_requests_total"}
        assert answers == {"101": 2, "200": 1, "400": 1, "404": 1}, last.text
        # The fast client's close and its answer; the slow reader's drop may add a close
        # without a code (1005) if its buffers let it out.
        closes = {(dict(key[1])["direction"], dict(key[1])["code"]): value
                  for key, value in last.samples.items()
                  if key[0] == "velmora_websocket_closes_total"}
        assert closes.pop(("received", "1000")) == 1, last.text
        assert closes.pop(("sent", "1000")) == 1, last.text
        assert closes in ({}, {("sent", "1005"): 1}), last.text
        assert v("velmora_accept_backoffs_total") == 0, last.text
        assert v("velmora_request_heads_shed_total") == 0, last.text
        version = subprocess.run([proc.args[0], "-version"], capture_output=True, text=True,
                                 check=True).stdout.split()
        build = [dict(key[1]) for key in last.samples if key[0] == "velmora_build_info"]
        assert build == [{"version": version[1], "revision": version[2].strip("()")
                          if len(version) > 2 else ""}], (build, version)
        assert v("velmora_build_info", **build[0]) == 1, last.text

        assert v("process_cpu_seconds_total") > 0, last.text
        assert v("process_resident_memory_bytes") > 1 << 20, last.text
        assert abs(v("process_start_time_seconds") - time.time()) < 300, last.text
        assert v("process_max_fds") >= v("process_open_fds") > 0, last.text
    finally:
        stop(proc)


def redis_command(port, *args):
    """One command on a connection of its own; gives the first line of the reply."""
    request = f"*{len(args)}\r\n".encode()
    for arg in args:
        data = str(arg).encode()
        request += f"${len(data)}\r\n".encode() + data + b"\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        sock.sendall(request)
        reply = b""
        while b"\r\n" not in reply:
            chunk = sock.recv(4096)
            assert chunk, reply
            reply += chunk
    return reply.split(b"\r\n")[0].decode()


async def one_bid(port, amount):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", compression=None) as ws:
        await ws.send(bid("r1", "redis", amount))
        update = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert update["type"] == "BID_UPDATE", update


async def late_bid(port, amount, redis):
    """A bid on a stopped Redis: it times out, and Redis goes on at once, before the PING
    that follows the timeout runs out, so that the call's reply comes late."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", compression=None) as ws:
        redis.send_signal(signal.SIGSTOP)
        try:
            await ws.send(bid("r1", "redis", amount))
            answer = await asyncio.wait_for(ws.recv(), 10)
        finally:
            redis.send_signal(signal.SIGCONT)
        assert answer == "error: auction store timed out", answer
        update = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert update["type"] == "BID_UPDATE", update


def redis_mode(binary):
    port, metrics_port, redis_port = free_port(), free_port(), free_port()
    with tempfile.TemporaryDirectory() as folder:
        redis, _ = start_redis(folder, port=redis_port)
        proc = None
        try:
            proc = start([binary, "-addr", f"127.0.0.1:{port}", "-metrics-addr",
                          f"127.0.0.1:{metrics_port}", "-store", "redis", "-redis",
                          f"127.0.0.1:{redis_port}"])

            def connected(up):
                return lambda s: all(
                    s.value("velmora_redis_connected", connection=c) == up
                    for c in ["bids", "updates"])

            wait_for(metrics_port, connected(1), "connected to Redis")
            wait_for(metrics_port, lambda s: s.value("velmora_ready") == 1, "ready")
            # The group's index of end times, counted at the scrape: one ended, two live.
            now = int(time.time())  # Redis runs on this machine: the same clock
            for score, member in [(now - 10, "old"), (now + 1000, "x1"), (now + 2000, "x2")]:
                redis_command(redis_port, "ZADD", "auctions:ends", score, member)
            scrape = Scrape(metrics_port)
            assert scrape.value("velmora_auctions", state="live") == 2, scrape.text
            assert scrape.value("velmora_auctions", state="ended") == 1, scrape.text
            asyncio.run(one_bid(port, 2000))
            scrape = Scrape(metrics_port)
            check_promtool(scrape.text)
            assert scrape.value("velmora_redis_bid_call_seconds_count") == 1, scrape.text
            assert scrape.value("velmora_redis_bid_call_seconds_sum") > 0, scrape.text
            assert scrape.value("velmora_bids_total", result="accepted") == 1, scrape.text
            assert scrape.value("velmora_auctions_limit") == 1000000, scrape.text
            for c in ["bids", "updates"]:
                assert scrape.value("velmora_redis_reconnections_total", connection=c) == 0

            # A reply that comes after its call timed out is still a round trip observed.
            asyncio.run(late_bid(port, 3000, redis))
            scrape = wait_for(
                metrics_port, lambda s: s.value("velmora_redis_bid_call_seconds_count") == 2,
                "the late reply observed")
            assert scrape.value("velmora_redis_bid_call_seconds_sum") >= 2, scrape.text
            assert scrape.value("velmora_bids_total", result="store_timed_out") == 1, scrape.text

            stop(redis)
            wait_for(metrics_port, connected(0), "disconnected from Redis")
            scrape = Scrape(metrics_port)
            assert scrape.value("velmora_ready") == 0
            # Nothing to count from: the series are left out rather than shown as zero.
            assert not scrape.has("velmora_auctions"), scrape.text
            redis, _ = start_redis(folder, port=redis_port)
            scrape = wait_for(metrics_port, connected(1), "connected to Redis again")
            for c in ["bids", "updates"]:
                assert scrape.value("velmora_redis_reconnections_total", connection=c) == 1, \
                    scrape.text
            wait_for(metrics_port, lambda s: s.value("velmora_ready") == 1, "ready again")
            check_promtool(scrape.text)
        finally:
            if proc:
                stop(proc)
            stop(redis)


def listen_failure(binary):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        metrics_port = taken.getsockname()[1]
        result = subprocess.run([binary, "-addr", f"127.0.0.1:{free_port()}", "-metrics-addr",
                                 f"127.0.0.1:{metrics_port}"], capture_output=True, timeout=10)
    assert result.returncode == 1, result
    expected = (f"ListenAndServe: listen tcp 127.0.0.1:{metrics_port}: bind: "
                "address already in use\n")
    assert result.stderr.decode().endswith(expected), result.stderr


def main():
    binary = sys.argv[1]
    tests = [memory_mode, redis_mode, listen_failure]
    for test in tests:
        print(f"metrics: {test.__name__}", flush=True)
        test(binary)
    print(f"metrics: {len(tests)} passed, 0 failed")


if __name__ == "__main__":
    main()
