#!/usr/bin/env python3
"""The chaos checker against small made-up histories: a clean run passes, and each kind of
wrong run fails the check that covers it, and no other."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checker  # noqa: E402
from history import Answer, Bid, Fault, History, Session  # noqa: E402


def update_text(user, auction, cents):
    data = {"auction_id": auction, "user_id": user, "amount": cents / 100, "timestamp": 1700000000}
    return json.dumps({"data": data, "type": "BID_UPDATE"})


def state_text(cents, bidder):
    return json.dumps(
        {
            "current_price": cents / 100,
            "highest_bidder": bidder,
            "end_time": 1700003600,
            "is_active": True,
        }
    )


class Draft:
    """A clean run of two instances, a bidder and a watcher on each, where sessions hold bid
    numbers; `history()` turns it into what the harness records."""

    def __init__(self):
        self.bids = [
            Bid("u0", "lot1", 110000, 0, 1, 1.0, 0, [Answer("accepted", "", 1.1)]),
            Bid("u1", "lot1", 120000, 1, 3, 2.0, 0, [Answer("accepted", "", 2.1)]),
            Bid(
                "u0",
                "lot2",
                90000,
                0,
                1,
                3.0,
                0,
                [
                    Answer(
                        "low",
                        "error: bid amount 900.00 must be higher than current price 1000.00",
                        3.1,
                    )
                ],
            ),
            Bid("u1", "lot2", 105000, 1, 3, 4.0, 0, [Answer("accepted", "", 4.1)]),
        ]
        self.sessions = [
            Session(1, "u0", 0, 0.5, 9.0, "end of run"),
            Session(2, "w0", 0, 0.5, 9.0, "end of run"),
            Session(3, "u1", 1, 0.5, 9.0, "end of run"),
            Session(4, "w1", 1, 0.5, 9.0, "end of run"),
        ]
        self.received = {session.id: [0, 1, 3] for session in self.sessions}
        self.stream = [0, 1, 3]
        self.states = {"lot1": state_text(120000, "u1"), "lot2": state_text(105000, "u1")}
        self.extra_texts = {}  # session id -> texts added to what it received
        self.epochs = 0
        self.snapshot_taken = True
        self.recovery_window = (3.0, 5.0)
        self.process_problems = []
        self.restarts = []  # times Redis was restarted without its data

    def history(self):
        def text(i):
            bid = self.bids[i]
            return update_text(bid.user, bid.auction, bid.cents)

        for session in self.sessions:
            session.received = [text(i) for i in self.received[session.id]]
            session.received += self.extra_texts.get(session.id, [])
        return History(
            bids=self.bids,
            sessions=self.sessions,
            epochs=self.epochs,
            stream=[text(i) for i in self.stream],
            states=self.states,
            snapshot_taken=self.snapshot_taken,
            instances=2,
            recovery_window=self.recovery_window,
            process_problems=self.process_problems,
            faults=[Fault("redis restart empty", at, "") for at in self.restarts],
        )


def unanswered_stream_entry(d):
    # Saved and appended, but announced to nobody and answered to nobody.
    d.bids.append(Bid("u0", "lot1", 125000, 0, 1, 5.0, 0))
    d.stream.append(4)
    d.states["lot1"] = state_text(125000, "u0")


def restart_without_data(d):
    d.epochs = 1
    d.bids.append(Bid("u0", "lot1", 101000, 0, 1, 6.0, 1, [Answer("accepted", "", 6.1)]))
    for session in d.sessions:
        d.received[session.id].append(4)
    d.stream = [4]
    d.states = {"lot1": state_text(101000, "u0")}


def lost_before_restart(d, restart_at):
    # Accepted (no refusal came), then lost with the stream before any feed read it.
    d.bids[1].answers.clear()
    for received in d.received.values():
        received.remove(1)
    d.stream.remove(1)
    restart_without_data(d)
    d.restarts.append(restart_at)


def setter(**fields):
    def mutate(d):
        for name, value in fields.items():
            setattr(d, name, value)

    return mutate


CASES = [
    ("clean run", lambda d: None, set()),
    ("a bid without an answer", lambda d: d.bids[1].answers.clear(), {checker.ANSWERS}),
    (
        "a bid whose connection was cut owes no answer",
        lambda d: (d.bids[1].answers.clear(), setattr(d.bids[1], "cut", True)),
        set(),
    ),
    (
        "its update, then unavailable",
        lambda d: d.bids[0].answers.append(
            Answer("unavailable", "error: auction store unavailable", 1.2)
        ),
        {checker.ANSWERS},
    ),
    (
        "timed out, then its update, is one answer",
        lambda d: d.bids[1].answers.insert(
            0, Answer("timed out", "error: auction store timed out", 2.05)
        ),
        set(),
    ),
    (
        "its update, then timed out, is one answer",
        lambda d: d.bids[1].answers.append(
            Answer("timed out", "error: auction store timed out", 2.2)
        ),
        set(),
    ),
    (
        "its update twice",
        lambda d: d.bids[1].answers.append(Answer("accepted", "", 2.2)),
        {checker.ANSWERS},
    ),
    (
        "unavailable, then its update",
        lambda d: d.bids[1].answers.insert(
            0, Answer("unavailable", "error: auction store unavailable", 2.05)
        ),
        {checker.ANSWERS},
    ),
    (
        "a refusal naming another amount",
        lambda d: setattr(
            d.bids[2].answers[0],
            "text",
            "error: bid amount 901.00 must be higher than current price 1000.00",
        ),
        {checker.ANSWERS},
    ),
    (
        "a reply that no bid explains",
        lambda d: d.sessions[1].strays.append("error: auction store unavailable"),
        {checker.ANSWERS},
    ),
    ("an update missing in the middle", lambda d: d.received[2].remove(1), {checker.DELIVERY}),
    (
        "an update missing at the end of a connection that stayed",
        lambda d: d.received[4].remove(3),
        {checker.DELIVERY},
    ),
    (
        "a connection made later is not owed earlier bids",
        lambda d: (setattr(d.sessions[3], "start", 1.5), d.received[4].remove(0)),
        set(),
    ),
    (
        "a connection made later is owed later bids",
        lambda d: (
            setattr(d.sessions[3], "start", 1.5),
            d.received[4].remove(0),
            d.received[4].remove(3),
        ),
        {checker.DELIVERY},
    ),
    (
        "a connection cut off misses its tail",
        lambda d: (
            setattr(d.sessions[3], "end_reason", "instance killed"),
            d.received[4].remove(3),
        ),
        set(),
    ),
    ("an update received twice", lambda d: d.received[2].insert(1, 0), {checker.DELIVERY}),
    (
        "two clients in different orders",
        lambda d: d.received[4].sort(key=lambda i: -i),
        {checker.ORDER},
    ),
    ("the stream in another order than the clients", lambda d: d.stream.reverse(), {checker.ORDER}),
    (
        "an amount announced below the one before",
        lambda d: (setattr(d.bids[0], "cents", 130000)),
        {checker.RISING},
    ),
    (
        "an update for a bid nobody sent",
        lambda d: d.extra_texts.setdefault(2, []).append(update_text("ghost", "lot1", 999900)),
        {checker.NAMED},
    ),
    (
        "an update for a bid on another auction",
        lambda d: d.extra_texts.setdefault(2, []).append(update_text("u0", "lot2", 110000)),
        {checker.NAMED},
    ),
    (
        "a bid unanswered just before a restart without data may have been lost with it",
        lambda d: lost_before_restart(d, 2.5),
        set(),
    ),
    (
        "a bid unanswered well before a restart without data is still owed its answer",
        lambda d: lost_before_restart(d, 9.5),
        {checker.ANSWERS},
    ),
    (
        "a bid saved and in the stream but announced to nobody",
        unanswered_stream_entry,
        {checker.ANSWERS, checker.DELIVERY},
    ),
    (
        "a stored price that was never announced",
        lambda d: d.states.update(lot1=state_text(125000, "u0")),
        {checker.STORED},
    ),
    (
        "a stored bidder that was never announced",
        lambda d: d.states.update(lot2=state_text(105000, "u0")),
        {checker.STORED},
    ),
    (
        "a stored auction that is closed",
        lambda d: d.states.update(lot2=state_text(105000, "u1").replace("true", "false")),
        {checker.STORED},
    ),
    (
        "a stored state that is no state",
        lambda d: d.states.update(lot2="garbage"),
        {checker.STORED},
    ),
    ("a stored auction missing", lambda d: d.states.pop("lot2"), {checker.STORED}),
    ("no snapshot of Redis", setter(snapshot_taken=False), {checker.STORED}),
    (
        "after a restart without data, auctions start over and may be gone",
        restart_without_data,
        set(),
    ),
    (
        "after a restart without data, the lost stream's tail is not owed",
        lambda d: (restart_without_data(d), d.received[4].remove(3)),
        set(),
    ),
    (
        "after a restart without data, the new stream's first update is owed",
        lambda d: (
            restart_without_data(d),
            d.received[2].remove(4),
            d.bids.append(Bid("u1", "lot1", 102000, 1, 3, 7.0, 1, [Answer("accepted", "", 7.1)])),
            [d.received[s.id].append(5) for s in d.sessions],
            d.stream.append(5),
            d.states.update(lot1=state_text(102000, "u1")),
        ),
        {checker.DELIVERY},
    ),
    (
        "after a restart without data, an unannounced stored price still counts",
        lambda d: (restart_without_data(d), d.states.update(lot2=state_text(105000, "u1"))),
        {checker.STORED},
    ),
    (
        "an instance that decides nothing at the end",
        setter(recovery_window=(4.5, 5.0)),
        {checker.RECOVERY},
    ),
    (
        "a timed-out answer is no decision",
        lambda d: (
            setattr(d, "recovery_window", (2.5, 5.0)),
            d.bids[2].answers.__setitem__(
                0, Answer("timed out", "error: auction store timed out", 3.1)
            ),
        ),
        {checker.RECOVERY},
    ),
    (
        "a live instance ending a connection",
        lambda d: (
            setattr(d.sessions[3], "end_reason", "closed by instance"),
            d.received[4].remove(3),
        ),
        {checker.PROCESSES},
    ),
    (
        "a sanitizer report",
        setter(process_problems=["instance 0: runtime error: x"]),
        {checker.PROCESSES},
    ),
]


class CheckerTest(unittest.TestCase):
    def test_cases(self):
        for name, mutate, expected in CASES:
            with self.subTest(name):
                draft = Draft()
                mutate(draft)
                violations, _ = checker.check(draft.history())
                self.assertEqual({check for check, _ in violations}, expected, violations)


if __name__ == "__main__":
    unittest.main()
