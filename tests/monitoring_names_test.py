#!/usr/bin/env python3
"""Every metric name the shipped alert rules and Grafana dashboard query must be one the
service exports: each is looked up in a real scrape of the binary, run with -store redis on
a redis-server of the test's own (so that the Redis metrics show) after a short session (so
that series that appear on first use show too).

    monitoring_names_test.py BINARY
"""

import asyncio
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets
import yaml
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from service_process import free_port, start_redis, wait_for_line  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ALERTS = os.path.join(SOURCE_DIR, "packaging/prometheus/alerts.yml")
DASHBOARD = os.path.join(SOURCE_DIR, "packaging/grafana/velmora.json")
# Made by Prometheus itself for every target it scrapes.
PROMETHEUS_NAMES = {"up"}
KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "and", "or",
            "unless", "bool", "offset", "inf", "nan"}


def metric_names(expr):
    """The metric names a PromQL expression selects: what is left once strings, label
    matchers, ranges, label lists, functions, keywords and numbers are set aside."""
    expr = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)
    expr = re.sub(r"\{[^}]*\}", " ", expr)
    expr = re.sub(r"\[[^\]]*\]", " ", expr)
    expr = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", expr)
    names = set()
    for match in re.finditer(r"[a-zA-Z_:][a-zA-Z0-9_:]*", expr):
        word = match.group(0)
        before = expr[match.start() - 1] if match.start() else " "
        if before.isdigit() or before == ".":
            continue  # an exponent or a duration's unit
        if expr[match.end():].lstrip().startswith("("):
            continue  # a function
        if word.lower() in KEYWORDS:
            continue
        names.add(word)
    return names


def alert_names():
    with open(ALERTS) as f:
        rules = yaml.safe_load(f)
    names = {}
    for group in rules["groups"]:
        for rule in group["rules"]:
            for name in metric_names(rule["expr"]):
                names.setdefault(name, set()).add(f"alert {rule['alert']}")
    return names


def dashboard_names():
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    names = {}

    def panels(items):
        for panel in items:
            yield panel
            yield from panels(panel.get("panels", []))

    for panel in panels(dashboard["panels"]):
        for target in panel.get("targets", []):
            for name in metric_names(target["expr"]):
                names.setdefault(name, set()).add(f"panel {panel['title']!r}")
    for variable in dashboard["templating"]["list"]:
        query = variable.get("query")
        if variable["type"] == "query":
            match = re.fullmatch(r"label_values\(\s*([a-zA-Z_:][a-zA-Z0-9_:]*)\s*,.*\)", query)
            assert match, f"variable {variable['name']}: unread query {query!r}"
            names.setdefault(match.group(1), set()).add(f"variable {variable['name']}")
    return names


async def session(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", compression=None) as bidder:
        await bidder.send(json.dumps({"auction_id": "a", "user_id": "u", "amount": 1500}))
        update = json.loads(await asyncio.wait_for(bidder.recv(), 10))
        assert update["type"] == "BID_UPDATE", update


def scraped_names(binary):
    """Sample and family names of one scrape after a session: a bid, a close, a health
    check."""
    with tempfile.TemporaryDirectory() as folder:
        redis, redis_port = start_redis(folder)
        port, metrics_port = free_port(), free_port()
        proc = subprocess.Popen(
            [binary, "-addr", f"127.0.0.1:{port}", "-metrics-addr", f"127.0.0.1:{metrics_port}",
             "-store", "redis", "-redis", f"127.0.0.1:{redis_port}"], stderr=subprocess.PIPE)
        try:
            wait_for_line(proc, "Redis: connected to")
            wait_for_line(proc, "Redis: connected to")
            drain = threading.Thread(target=proc.stderr.read, daemon=True)
            drain.start()
            asyncio.run(asyncio.wait_for(session(port), 30))
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=10) as r:
                assert r.status == 200
            # The close is counted when the service has read it: wait for its series.
            deadline = time.monotonic() + 10
            while True:
                with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics",
                                            timeout=10) as r:
                    text = r.read().decode()
                if "velmora_websocket_closes_total{" in text or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
        finally:
            proc.kill()
            proc.wait()
            redis.kill()
            redis.wait()
    names = set()
    for family in text_string_to_metric_families(text):
        names.add(family.name)
        names.update(sample.name for sample in family.samples)
    return names


def main():
    binary = sys.argv[1]
    used = alert_names()
    for name, places in dashboard_names().items():
        used.setdefault(name, set()).update(places)
    # The reading above found the queries at all: a few names every version uses.
    for name in ("velmora_redis_connected", "velmora_clients_connected",
                 "velmora_bid_decision_seconds_bucket", "process_open_fds", "up"):
        assert name in used, (name, sorted(used))

    exported = scraped_names(binary) | PROMETHEUS_NAMES
    missing = {name: places for name, places in used.items() if name not in exported}
    for name, places in sorted(missing.items()):
        print(f"monitoring: {name} is not exported (used by {', '.join(sorted(places))})")
    assert not missing, f"{len(missing)} of {len(used)} names used are not exported"
    print(f"monitoring: all {len(used)} names used are exported")


if __name__ == "__main__":
    main()
