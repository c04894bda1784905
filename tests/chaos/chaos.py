#!/usr/bin/env python3
"""Runs three instances of the service on one redis-server, with bidders and watchers on
each, injects a random schedule of faults drawn from a seed, then checks from what the
clients received and what Redis holds that no bid, answer or update went wrong.

    chaos.py --binary build/test/velmora [--seconds 120] [--seed N] [--faults a,b] [--keep]

The seed is printed first; the same seed replays the same schedule of faults (the timing of
the clients' traffic around it differs from run to run). Exit status 1 on a violation."""

import argparse
import asyncio
import collections
import os
import random
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checker import check  # noqa: E402
from clients import Bidder, Run, Watcher  # noqa: E402
from cluster import Instance, Redis, redis_call  # noqa: E402
from history import Fault, History  # noqa: E402

INSTANCES = 3
BIDDERS_PER_INSTANCE = 2
WATCHERS_PER_INSTANCE = 2
CLIENT_NAMES = {"bids": "velmora", "feed": "velmora-feed"}


class Faults:
    """Each fault is injected and healed before the next: its parameters come from the
    seeded generator, so a seed names one schedule."""

    KINDS = [
        "instance kill",
        "redis stop",
        "redis kill",
        "client kill",
        "blackhole",
        "redis restart empty",
    ]

    def __init__(self, rng, redis, instances, history, clock):
        self.rng = rng
        self.redis = redis
        self.instances = instances
        self.history = history
        self.clock = clock

    def note(self, kind, detail, injected=True):
        fault = Fault(kind, self.clock(), detail)
        if injected:
            self.history.faults.append(fault)
        print(f"{fault.at:8.2f} s  {kind}: {detail}", flush=True)

    async def inject(self, kind):
        try:
            await getattr(self, kind.replace(" ", "_"))()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as error:
            # Only the harness's own talk to Redis (CLIENT LIST, CLIENT KILL) can fail here.
            self.note(kind, f"not injected: {error!r}", injected=False)

    async def instance_kill(self):
        instance = self.rng.choice(self.instances)
        down = self.rng.uniform(0.1, 1.0)
        self.note(
            "instance kill", f"SIGKILL instance {instance.index}, restarted {down:.2f} s later"
        )
        await instance.kill()
        await asyncio.sleep(down)
        await instance.start()

    async def redis_stop(self):
        stopped = self.rng.uniform(0.3, 3.0)
        self.note("redis stop", f"SIGSTOP redis-server for {stopped:.2f} s")
        self.redis.signal(signal.SIGSTOP)
        await asyncio.sleep(stopped)
        self.redis.signal(signal.SIGCONT)

    async def redis_kill(self):
        down = self.rng.uniform(0.1, 1.0)
        self.note("redis kill", f"SIGKILL redis-server, restarted with its data {down:.2f} s later")
        await self.redis.kill()
        await asyncio.sleep(down)
        await self.redis.start()

    async def redis_restart_empty(self):
        down = self.rng.uniform(0.1, 1.0)
        self.note(
            "redis restart empty",
            f"SIGKILL redis-server, files removed, restarted {down:.2f} s later",
        )
        self.history.epochs += 1
        await self.redis.kill()
        self.redis.erase()
        await asyncio.sleep(down)
        await self.redis.start()

    async def pick_connection(self):
        """An instance, one of its two Redis connections, and Redis's id and port for it."""
        instance = self.rng.choice(self.instances)
        role = self.rng.choice(sorted(CLIENT_NAMES))
        listing = await redis_call(self.redis.port, "CLIENT", "LIST")
        for line in str(listing).splitlines():
            fields = dict(field.split("=", 1) for field in line.split() if "=" in field)
            port = int(fields.get("addr", ":0").rsplit(":", 1)[1])
            connection = instance.proxy.find(port)
            # A black-holed connection stays listed by Redis; it is not picked again.
            if (
                fields.get("name") == CLIENT_NAMES[role]
                and connection
                and not connection.blackholed
            ):
                return instance, role, fields["id"], port
        return instance, role, None, None

    async def client_kill(self):
        instance, role, client_id, _ = await self.pick_connection()
        if client_id is None:
            self.note(
                "client kill",
                f"instance {instance.index} has no {role} connection to kill",
                injected=False,
            )
            return
        self.note("client kill", f"CLIENT KILL of instance {instance.index}'s {role} connection")
        await redis_call(self.redis.port, "CLIENT", "KILL", "ID", client_id)

    async def blackhole(self):
        instance, role, _, port = await self.pick_connection()
        connection = instance.proxy.find(port) if port else None
        if connection is None:
            self.note(
                "blackhole",
                f"instance {instance.index} has no {role} connection to black-hole",
                injected=False,
            )
            return
        self.note(
            "blackhole", f"instance {instance.index}'s {role} connection black-holed for good"
        )
        connection.blackholed = True


async def schedule(faults, kinds, until, clock, rng):
    while clock() < until:
        await asyncio.sleep(min(rng.uniform(0.3, 1.5), max(0.0, until - clock())))
        if clock() >= until:
            break
        await faults.inject(rng.choice(kinds))


async def settle(run, bidders, clock, answer_timeout):
    """Stops the bidding, waits for the last answers, then for the updates to stop arriving."""
    run.bidding = False
    deadline = clock() + answer_timeout + 2
    while clock() < deadline and any(b.waiting for b in bidders):
        await asyncio.sleep(0.1)
    deadline = clock() + 10
    total, quiet_since = -1, clock()
    while clock() < deadline and clock() - quiet_since < 1.5:
        now_total = sum(len(s.received) for s in run.history.sessions)
        if now_total != total:
            total, quiet_since = now_total, clock()
        await asyncio.sleep(0.1)


async def snapshot(history, redis):
    """The update stream and each auction's stored state, as Redis holds them now."""
    try:
        entries = await redis_call(redis.port, "XRANGE", "auctions:updates", "-", "+", timeout=5)
        # Each entry's fields as name, value, ...: its update is the one named "update".
        history.stream = [
            dict(zip(fields[::2], fields[1::2])).get("update", repr(fields))
            for _, fields in entries
        ]
        for auction in sorted({bid.auction for bid in history.bids}):
            history.states[auction] = await redis_call(redis.port, "GET", f"auction:{auction}")
        history.snapshot_taken = True
    except (OSError, asyncio.TimeoutError, TypeError, ValueError) as error:
        history.process_problems.append(f"Redis could not be read at the end: {error!r}")


async def chaos(args, seed, folder):
    started = time.monotonic()

    def clock():
        return time.monotonic() - started

    history = History(instances=INSTANCES)
    redis = Redis(folder)
    instances = [
        Instance(i, args.binary, folder, redis, clock, history.process_problems)
        for i in range(INSTANCES)
    ]
    tasks = []
    try:
        await redis.start()
        for instance in instances:
            await instance.start()
        run = Run(history, clock, args.answer_timeout)
        bidders, clients = [], []
        for instance in instances:
            for k in range(BIDDERS_PER_INSTANCE):
                bidders.append(
                    Bidder(
                        f"b{instance.index}{k}",
                        instance,
                        run,
                        random.Random(f"{seed}b{instance.index}{k}"),
                    )
                )
            for k in range(WATCHERS_PER_INSTANCE):
                clients.append(Watcher(f"w{instance.index}{k}", instance, run, None))
        tasks = [asyncio.create_task(client.live()) for client in bidders + clients]

        faults = Faults(random.Random(seed), redis, instances, history, clock)
        kinds = args.faults.split(",") if args.faults else Faults.KINDS
        await schedule(
            faults, kinds, clock() + args.seconds, clock, random.Random(f"{seed}schedule")
        )
        print(f"{clock():8.2f} s  faults over; {args.calm:.0f} s without faults", flush=True)
        await asyncio.sleep(args.calm)
        history.recovery_window = (clock() - args.recovery, clock())
        await settle(run, bidders, clock, args.answer_timeout)
        await snapshot(history, redis)
        run.stopping.set()
        await asyncio.wait_for(asyncio.gather(*tasks), 10)
    finally:
        for task in tasks:
            task.cancel()
        for instance in instances:
            await instance.close()
        await redis.close()
    return history


def report(history, violations, checker, seed):
    answers = collections.Counter()
    for bid in history.bids:
        for answer in bid.answers:
            answers[answer.kind] += 1
        if not bid.answers:
            answers["none (connection cut)" if bid.cut else "none"] += 1
    faults = collections.Counter(fault.kind for fault in history.faults)
    print(
        f"bids {len(history.bids)}, accepted {len(checker.order)}, "
        f"connections {len(history.sessions)}, "
        f"updates checked {checker.updates_checked}, restarts without data {history.epochs}"
    )
    print("answers: " + ", ".join(f"{kind} {n}" for kind, n in sorted(answers.items())))
    if checker.lost_with_data:
        print(f"unanswered bids sent just before Redis lost its data: {checker.lost_with_data}")
    print("faults: " + (", ".join(f"{kind} {n}" for kind, n in sorted(faults.items())) or "none"))
    if not violations:
        print(f"chaos: passed (seed {seed})")
        return 0
    by_check = collections.defaultdict(list)
    for name, text in violations:
        by_check[name].append(text)
    for name, texts in by_check.items():
        print(f"FAILED {name}: {len(texts)} violations")
        for text in texts[:5]:
            print(f"    {text}")
        if len(texts) > 5:
            print(f"    ... and {len(texts) - 5} more")
    print(f"chaos: FAILED {len(by_check)} checks (seed {seed}; replay with --seed {seed})")
    return 1


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=float, default=120, help="how long faults are injected")
    parser.add_argument(
        "--seed", type=int, default=0, help="the schedule's seed (default: a new one)"
    )
    parser.add_argument(
        "--faults", default="", help="comma-separated fault kinds: " + ",".join(Faults.KINDS)
    )
    parser.add_argument(
        "--calm", type=float, default=8, help="seconds without faults before the checks"
    )
    parser.add_argument(
        "--recovery",
        type=float,
        default=2,
        help="every instance must decide a bid in this many last seconds of the calm",
    )
    parser.add_argument(
        "--answer-timeout", type=float, default=10, help="seconds a bidder waits for an answer"
    )
    parser.add_argument("--keep", action="store_true", help="keep the folder with the logs")
    args = parser.parse_args()
    unknown = set(args.faults.split(",")) - set(Faults.KINDS) if args.faults else set()
    if unknown:
        parser.error(f"unknown fault kinds: {', '.join(sorted(unknown))}")
    seed = args.seed or random.SystemRandom().randrange(1, 2**31)
    print(f"chaos: seed {seed}, faults for {args.seconds:.0f} s", flush=True)
    folder = tempfile.mkdtemp(prefix="velmora-chaos-")
    try:
        history = asyncio.run(run_cancellable(chaos(args, seed, folder)))
    finally:
        if args.keep:
            print(f"logs kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    violations, checker = check(history)
    sys.exit(report(history, violations, checker, seed))


async def run_cancellable(coroutine):
    """Runs the harness so that SIGTERM or SIGINT still stops every process it started."""
    task = asyncio.create_task(coroutine)
    loop = asyncio.get_running_loop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, task.cancel)
    return await task


if __name__ == "__main__":
    main()
