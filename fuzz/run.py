#!/usr/bin/env python3
"""Runs every fuzz target for a given time and prints the executions of each.

    fuzz/run.py --seconds 60 [--results fuzz/RESULTS.md] [target ...]

Each target starts from its committed seeds (fuzz/corpus/TARGET) and keeps what it finds in
build/fuzz/corpus/TARGET, so the committed seeds stay small. A crash, a broken invariant or
a sanitizer report fails the run; the input that caused it is left in build/fuzz/artifacts.
"""

import argparse
import datetime
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TARGETS = [
    "json_fuzz",
    "websocket_frame_fuzz",
    "websocket_frame_parser_fuzz",
    "handshake_fuzz",
    "http_request_fuzz",
    "http_connection_fuzz",
    "flags_fuzz",
    "percent_decode_fuzz",
]


def run_target(build, target, seconds):
    binary = os.path.join(build, target)
    found = os.path.join(build, "corpus", target)
    artifacts = os.path.join(build, "artifacts")
    logs = os.path.join(build, "logs")
    for d in (found, artifacts, logs):
        os.makedirs(d, exist_ok=True)
    log_path = os.path.join(logs, target + ".log")
    command = [
        binary,
        found,
        os.path.join(HERE, "corpus", target),
        f"-max_total_time={seconds}",
        "-timeout=20",
        "-rss_limit_mb=2048",
        "-print_final_stats=1",
        f"-artifact_prefix={artifacts}/{target}-",
    ]
    with open(log_path, "w") as log:
        # Bounded: libFuzzer stops itself at max_total_time; the margin covers loading.
        try:
            status = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT,
                                    timeout=seconds + 120).returncode
        except subprocess.TimeoutExpired:
            status = -1
    with open(log_path, errors="replace") as log:
        text = log.read()
    executions = re.search(r"stat::number_of_executed_units: (\d+)", text)
    per_second = re.search(r"stat::average_exec_per_sec:\s+(\d+)", text)
    corpus = len(os.listdir(found))
    return {
        "target": target,
        "ok": status == 0,
        "executions": int(executions.group(1)) if executions else 0,
        "per_second": int(per_second.group(1)) if per_second else 0,
        "corpus": corpus,
        "log": log_path,
        "tail": "\n".join(text.splitlines()[-40:]),
    }


def table(results, seconds):
    lines = [
        f"| target | seconds | executions | per second | corpus | result |",
        "|---|---:|---:|---:|---:|---|",
    ]
    for r in results:
        lines.append(f"| {r['target']} | {seconds} | {r['executions']:,} | {r['per_second']:,} | "
                     f"{r['corpus']} | {'ok' if r['ok'] else 'FAILED'} |")
    return "\n".join(lines)


def write_results(path, results, seconds):
    """Replaces the fuzzing section of the results file, leaving the rest as it is."""
    begin, end = "<!-- fuzz figures -->", "<!-- end fuzz figures -->"
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    block = f"{begin}\nLast `make fuzz` ({when}):\n\n{table(results, seconds)}\n{end}"
    text = open(path).read() if os.path.exists(path) else "# Reliability figures\n\n"
    if begin in text and end in text:
        text = text[:text.index(begin)] + block + text[text.index(end) + len(end):]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "fuzz"))
    parser.add_argument("--results", help="file whose fuzzing figures to replace")
    parser.add_argument("targets", nargs="*", default=TARGETS)
    args = parser.parse_args()

    results = []
    for target in args.targets:
        print(f"fuzz: {target} for {args.seconds} s", flush=True)
        r = run_target(args.build, target, args.seconds)
        results.append(r)
        if not r["ok"]:
            print(r["tail"], file=sys.stderr)
            print(f"fuzz: {target} FAILED; log {r['log']}, inputs in "
                  f"{os.path.join(args.build, 'artifacts')}", file=sys.stderr)
    print(table(results, args.seconds))
    if args.results and all(r["ok"] for r in results):
        write_results(args.results, results, args.seconds)
    return 0 if all(r["ok"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
