"""Judges a chaos run's history: what the clients received and what Redis held at the end.

Each check gives violations as (check, text); an empty list means the run held."""

import collections
import heapq
import json

from history import DECIDED, LOW, OPENING_PRICE_CENTS, parse_update

ANSWERS = "every bid gets one answer"
DELIVERY = "every connected client gets every update once"
ORDER = "one order of updates for all"
RISING = "announced amounts rise per auction"
NAMED = "every update names a bid that was sent"
STORED = "stored state equals the last update"
RECOVERY = "every instance decides bids again after the faults"
PROCESSES = "processes run clean"

# A bid is decided within 2 s of being sent (or told "timed out"), and an instance may take
# up to 5 s to replace a dead feed connection: a bid sent this long before Redis lost its
# data may have been accepted and lost with the stream before its instance's feed read it.
LOST_WITH_DATA = 7.0


def money(cents):
    return f"{cents // 100}.{cents % 100:02d}"


def describe_bid(bid):
    where = f"instance {bid.instance}, sent at {bid.sent:.2f} s"
    return f"{bid.user} {money(bid.cents)} on {bid.auction} ({where})"


def describe_session(session):
    return (
        f"{session.client} on instance {session.instance}, connected {session.start:.2f}-"
        f"{session.end:.2f} s ({session.end_reason})"
    )


class Checker:
    def __init__(self, history):
        self.history = history
        self.violations = []
        self.bids = {bid.key: bid for bid in history.bids}
        self.updates_checked = 0
        self.lost_with_data = 0  # bids accepted just before a restart without data
        # Each session's updates as bid keys, in the order received (the unknown left out).
        self.keys = {}
        self.order = []  # every announced bid's key, in the one order all clients share
        self.position = {}

    def fail(self, check, text):
        self.violations.append((check, text))

    def run(self):
        self.check_named()
        self.check_answers()
        self.build_order()
        self.check_delivery()
        self.check_rising()
        self.check_stored()
        self.check_recovery()
        for problem in self.history.process_problems:
            self.fail(PROCESSES, problem)
        for session in self.history.sessions:
            if session.end_reason == "closed by instance":
                self.fail(
                    PROCESSES, f"a live instance ended a connection: {describe_session(session)}"
                )
        return self.violations

    # Every bid got exactly one answer: its update or an error; "timed out" may come with its
    # update, before or after it (the feed may be quicker than the lost reply's deadline). A
    # bid whose bidder's connection ended while it waited is owed nothing, and neither is one
    # that Redis accepted just before it lost its data: its stream entry may have gone before
    # the bidder's instance read it (though another instance's feed may have been quicker).
    def check_answers(self):
        restarts = [f.at for f in self.history.faults if f.kind == "redis restart empty"]
        for bid in self.history.bids:
            kinds = [answer.kind for answer in bid.answers]
            if not kinds:
                if bid.cut:
                    continue
                if any(0 <= at - bid.sent <= LOST_WITH_DATA for at in restarts):
                    self.lost_with_data += 1
                    continue
                if bid.gave_up_after:
                    self.fail(
                        ANSWERS, f"no answer within {bid.gave_up_after:.0f} s: {describe_bid(bid)}"
                    )
                else:
                    self.fail(ANSWERS, f"no answer: {describe_bid(bid)}")
                continue
            if "other" in kinds:
                texts = [a.text for a in bid.answers if a.kind == "other"]
                self.fail(ANSWERS, f"unexpected reply {texts[0]!r}: {describe_bid(bid)}")
                continue
            if not (len(kinds) == 1 or sorted(kinds) == ["accepted", "timed out"]):
                told = ", then ".join(f"{a.kind} at {a.at:.2f} s" for a in bid.answers)
                self.fail(ANSWERS, f"{len(kinds)} answers ({told}): {describe_bid(bid)}")
                continue
            for answer in bid.answers:
                low = LOW.match(answer.text)
                if low and low.group(1) != money(bid.cents):
                    self.fail(
                        ANSWERS,
                        f"answer {answer.text!r} is for another amount: {describe_bid(bid)}",
                    )
        for session in self.history.sessions:
            for text in session.strays:
                self.fail(ANSWERS, f"reply {text!r} to no bid: {describe_session(session)}")

    # Every update (to a client or in the stream) is one of a bid that was sent, as sent.
    def check_named(self):
        def known(text, where):
            update = parse_update(text)
            if update is None:
                self.fail(NAMED, f"{where} holds {text!r}, not an update")
                return None
            auction, user, cents = update
            bid = self.bids.get((user, cents))
            if bid is None or bid.auction != auction:
                self.fail(NAMED, f"{where} announces a bid nobody sent: {text}")
                return None
            return bid.key

        for session in self.history.sessions:
            keys = [known(text, describe_session(session)) for text in session.received]
            self.keys[session.id] = [key for key in keys if key is not None]
            self.updates_checked += len(session.received)
        self.stream_keys = [
            key for key in (known(t, "the update stream") for t in self.history.stream) if key
        ]

    # The one order: every session's sequence and the stream's are chains of one order.
    # Ties (updates no one saw together) fall back to epoch, then to when the bid was sent.
    def build_order(self):
        chains = []
        for session in self.history.sessions:
            chain, seen = [], set()
            for key in self.keys[session.id]:
                if key in seen:
                    self.fail(
                        DELIVERY,
                        f"received {describe_bid(self.bids[key])} twice: "
                        f"{describe_session(session)}",
                    )
                    continue
                seen.add(key)
                chain.append(key)
            chains.append((describe_session(session), chain))
        chains.append(("the update stream", self.stream_keys))
        self.chains = chains

        successors = collections.defaultdict(set)
        indegree = collections.Counter()
        nodes = set()
        for _, chain in chains:
            nodes.update(chain)
            for a, b in zip(chain, chain[1:]):
                if b not in successors[a]:
                    successors[a].add(b)
                    indegree[b] += 1

        def rank(key):
            bid = self.bids[key]
            return (bid.epoch, bid.sent, key)

        ready = [rank(key) for key in nodes if indegree[key] == 0]
        heapq.heapify(ready)
        while ready:
            key = heapq.heappop(ready)[-1]
            self.order.append(key)
            for successor in successors[key]:
                indegree[successor] -= 1
                if indegree[successor] == 0:
                    heapq.heappush(ready, rank(successor))
        if len(self.order) < len(nodes):
            self.report_inversion(nodes - set(self.order))
            # What is left is placed by rank, so that the other checks can still run.
            self.order.extend(sorted(nodes - set(self.order), key=rank))
        self.position = {key: i for i, key in enumerate(self.order)}

    def report_inversion(self, tangled):
        positions = [(name, {key: i for i, key in enumerate(chain)}) for name, chain in self.chains]
        for name, chain in self.chains:
            for a, b in zip(chain, chain[1:]):
                if a not in tangled or b not in tangled:
                    continue
                for other, where in positions:
                    if a in where and b in where and where[a] > where[b]:
                        self.fail(
                            ORDER,
                            f"{name} got {describe_bid(self.bids[a])} "
                            f"before {describe_bid(self.bids[b])}; "
                            f"{other} got them the other way round",
                        )
                        return
        self.fail(ORDER, f"{len(tangled)} updates have no order that every client agrees with")

    # A session owes every update between the first and the last it received, and every
    # update of a bid sent after it connected: up to its last update if it was cut off, to
    # the end of the order if it stayed until the end of the run. Each restart of Redis
    # without its data cuts every session off from the updates of the stream that was lost,
    # so these rules hold per epoch, the last one alone running to the end.
    def check_delivery(self):
        for session in self.history.sessions:
            got = set(self.keys[session.id])
            first, last = {}, {}
            for key in got:
                epoch, place = self.bids[key].epoch, self.position[key]
                first[epoch] = min(first.get(epoch, place), place)
                last[epoch] = max(last.get(epoch, place), place)
            missed = []
            for place, key in enumerate(self.order):
                if key in got:
                    continue
                bid = self.bids[key]
                between = first.get(bid.epoch, len(self.order)) <= place <= last.get(bid.epoch, -1)
                to_the_end = session.complete and bid.epoch == self.history.epochs
                owed = bid.sent > session.start and (to_the_end or place <= last.get(bid.epoch, -1))
                if between or owed:
                    missed.append(key)
            if missed:
                sample = ", ".join(describe_bid(self.bids[key]) for key in missed[:3])
                self.fail(
                    DELIVERY,
                    f"missed {len(missed)} updates ({sample}): {describe_session(session)}",
                )

    def check_rising(self):
        newest = {}
        for key in self.order:
            bid = self.bids[key]
            before = newest.get((bid.epoch, bid.auction))
            if before is not None and bid.cents <= before.cents:
                self.fail(RISING, f"{describe_bid(bid)} announced after {describe_bid(before)}")
            newest[(bid.epoch, bid.auction)] = bid

    # What Redis holds for each auction is its last update since the last restart without
    # data, or (when none) nothing or an opened auction that nobody has bid on.
    def check_stored(self):
        if not self.history.snapshot_taken:
            self.fail(STORED, "no snapshot of Redis was taken at the end")
            return
        last = {}
        for key in self.order:
            bid = self.bids[key]
            if bid.epoch == self.history.epochs:
                last[bid.auction] = bid
        auctions = {bid.auction for bid in self.history.bids}
        for auction in sorted(auctions):
            text = self.history.states.get(auction)
            expected = last.get(auction)
            stored = self.read_state(auction, text)
            if stored is False:
                continue
            if expected is None:
                if stored is not None and stored != (OPENING_PRICE_CENTS, ""):
                    self.fail(
                        STORED, f"auction {auction} holds {text} though no bid on it was announced"
                    )
            elif stored != (expected.cents, expected.user):
                self.fail(
                    STORED,
                    f"auction {auction} holds {text}; its last update was {describe_bid(expected)}",
                )

    def read_state(self, auction, text):
        """(price in cents, bidder), None when absent, False (reported) when unreadable."""
        if text is None:
            return None
        try:
            state = json.loads(text)
            if state["is_active"] is not True or not isinstance(state["end_time"], int):
                raise ValueError("not an open auction")
            return (round(state["current_price"] * 100), state["highest_bidder"])
        except (ValueError, KeyError, TypeError) as error:
            self.fail(STORED, f"auction {auction} holds {text!r}: {error}")
            return False

    def check_recovery(self):
        start, end = self.history.recovery_window
        for instance in range(self.history.instances):
            decided = any(
                bid.instance == instance and start <= answer.at <= end and answer.kind in DECIDED
                for bid in self.history.bids
                for answer in bid.answers
            )
            if not decided:
                self.fail(
                    RECOVERY, f"instance {instance} decided no bid from {start:.2f} to {end:.2f} s"
                )


def check(history):
    """The violations and the checker (for its figures)."""
    checker = Checker(history)
    return checker.run(), checker
