"""What a chaos run records: every bid sent, every client connection and what it received,
the faults injected, and what Redis held at the end. The checker reads only this."""

import dataclasses
import json
import re

# A bid is known by its bidder and its amount in cents: each bidder never sends the same
# amount twice, so an update names exactly one bid.
BidKey = tuple  # (user, cents)

OPENING_PRICE_CENTS = 100000

LOW = re.compile(r"^error: bid amount (\d+\.\d\d) must be higher than current price (\d+\.\d\d)$")
ERRORS = {
    "error: auction store unavailable": "unavailable",
    "error: auction store timed out": "timed out",
    "error: auction limit reached": "limit",
}

# Answers that show the instance decided the bid with Redis.
DECIDED = {"accepted", "low", "ended", "closed", "limit"}


def cents(amount):
    return round(amount * 100)


def parse_update(text):
    """The (auction, user, cents) an update announces, or None for any other message."""
    try:
        message = json.loads(text)
        data = message["data"]
        if message["type"] != "BID_UPDATE":
            return None
        amount = data["amount"]
        if not isinstance(amount, (int, float)) or not isinstance(data["user_id"], str):
            return None
        return data["auction_id"], data["user_id"], cents(amount)
    except (ValueError, KeyError, TypeError):
        return None


def classify(text):
    """The kind of a reply to a bid: accepted (an update), low, ended, closed, limit,
    unavailable, timed out, or other."""
    if parse_update(text):
        return "accepted"
    if text in ERRORS:
        return ERRORS[text]
    if LOW.match(text):
        return "low"
    if text.startswith("error: auction ") and text.endswith(" has ended"):
        return "ended"
    if text.startswith("error: auction ") and text.endswith(" is closed"):
        return "closed"
    return "other"


@dataclasses.dataclass
class Answer:
    kind: str
    text: str
    at: float


@dataclasses.dataclass
class Bid:
    user: str
    auction: str
    cents: int
    instance: int
    session: int
    sent: float
    epoch: int  # how many times Redis had been restarted empty when it was sent
    answers: list = dataclasses.field(default_factory=list)
    # The bidder's connection ended while the bid waited for its answer.
    cut: bool = False
    # The bidder waited this long for an answer and gave up (then 0 answers is a fault).
    gave_up_after: float = 0.0

    @property
    def key(self):
        return (self.user, self.cents)


@dataclasses.dataclass
class Session:
    """One WebSocket connection of one client, from its handshake to its end."""

    id: int
    client: str
    instance: int
    start: float  # from here on, every update of a bid sent later is owed to it
    end: float = 0.0
    # "end of run" (closed by the harness after the final drain), "instance killed",
    # "gave up" (closed by the harness after an unanswered bid), "closed by instance".
    end_reason: str = ""
    received: list = dataclasses.field(default_factory=list)  # update texts, in order
    strays: list = dataclasses.field(default_factory=list)  # replies no bid of it explains

    @property
    def complete(self):
        return self.end_reason == "end of run"


@dataclasses.dataclass
class Fault:
    kind: str
    at: float
    detail: str


@dataclasses.dataclass
class History:
    bids: list = dataclasses.field(default_factory=list)
    sessions: list = dataclasses.field(default_factory=list)
    faults: list = dataclasses.field(default_factory=list)
    epochs: int = 0  # restarts of Redis without its data
    # The update stream's entries (texts, in stream order) and each auction's stored state
    # (text or None) at the end, after the last restart without data.
    stream: list = dataclasses.field(default_factory=list)
    states: dict = dataclasses.field(default_factory=dict)
    snapshot_taken: bool = False
    instances: int = 0
    # Every instance must decide bids again in this window at the end, after the faults.
    recovery_window: tuple = (0.0, 0.0)
    # Problems the harness saw with the processes (sanitizer reports, exits, start-up).
    process_problems: list = dataclasses.field(default_factory=list)
