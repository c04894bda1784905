"""The WebSocket clients of a chaos run. A watcher only reads; a bidder reads too and sends
one bid at a time, waiting for its answer. Both reconnect whenever their instance is back,
and record each connection as a session of the history."""

import asyncio
import json

import websockets

from history import LOW, Answer, Bid, Session, cents, classify, parse_update

AUCTIONS = [f"lot{n}" for n in range(1, 5)]
MARKER = "marker"  # not JSON: refused without a look at the store
MARKER_REPLY = "error: invalid bid payload"


class Run:
    """What every client shares: the history, the clock, and the harness's stop signals."""

    def __init__(self, history, clock, answer_timeout):
        self.history = history
        self.clock = clock
        self.answer_timeout = answer_timeout
        self.bidding = True
        self.stopping = asyncio.Event()
        self.next_session = 0

    def new_session(self, client, instance):
        self.next_session += 1
        # A broadcast is owed to a connection from a moment after its handshake: the
        # instance registers the client with its hub just after it answers the handshake.
        session = Session(self.next_session, client, instance.index, self.clock() + 0.05)
        self.history.sessions.append(session)
        return session


class Client:
    def __init__(self, name, instance, run, rng):
        self.name = name
        self.instance = instance
        self.run = run
        self.rng = rng

    async def live(self):
        """Connects, and reconnects after every end, until the run stops."""
        while not self.run.stopping.is_set():
            if not await self.wait_ready():
                continue
            generation = self.instance.generation
            try:
                ws = await websockets.connect(
                    self.instance.url,
                    compression=None,
                    open_timeout=5,
                    ping_interval=None,
                    close_timeout=1,
                    max_queue=None,
                )
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
                await asyncio.sleep(0.1)
                continue
            session = self.run.new_session(self.name, self.instance)
            reason = await self.serve(ws, session)
            if reason is None:
                reason = (
                    "instance killed"
                    if generation in self.instance.killed
                    else "closed by instance"
                )
            session.end = self.run.clock()
            session.end_reason = reason
            await ws.close()

    async def wait_ready(self):
        ready = asyncio.create_task(self.instance.ready.wait())
        stop = asyncio.create_task(self.run.stopping.wait())
        await asyncio.wait([ready, stop], return_when=asyncio.FIRST_COMPLETED)
        ready.cancel()
        stop.cancel()
        return not self.run.stopping.is_set()

    async def serve(self, ws, session):
        """Reads until the connection ends (None) or the run stops ("end of run")."""
        reading = asyncio.create_task(self.read(ws, session))
        stop = asyncio.create_task(self.run.stopping.wait())
        done, _ = await asyncio.wait([reading, stop], return_when=asyncio.FIRST_COMPLETED)
        stop.cancel()
        if reading in done:
            return reading.result()
        reading.cancel()
        return "end of run"

    async def read(self, ws, session):
        try:
            async for message in ws:
                self.received(
                    session,
                    message if isinstance(message, str) else message.decode(errors="replace"),
                )
        except websockets.ConnectionClosed:
            pass
        return None

    def received(self, session, text):
        if parse_update(text) is not None:
            session.received.append(text)
        else:
            session.strays.append(text)


class Watcher(Client):
    pass


class Bidder(Client):
    """Bids on a few auctions, mostly a little above the price it last saw, sometimes below
    it; never the same amount twice, so that every update names one bid.

    An instance decides a connection's messages one after another and answers a refused one
    at once, so each bid is followed by a marker that it must refuse as invalid: a reply that
    comes before the marker's is the bid's own, and when none comes the bid was accepted and
    its answer is its update, which may come later through the store's feed."""

    def __init__(self, name, instance, run, rng):
        super().__init__(name, instance, run, rng)
        self.prices = {}  # auction -> cents last seen
        self.used = set()
        self.sent = {}  # key -> bid, for this session
        self.current = None  # the bid whose marker has not come back
        self.marker = None  # the future the marker's reply completes

    async def serve(self, ws, session):
        self.sent, self.current, self.marker = {}, None, None
        reading = asyncio.create_task(self.read(ws, session))
        bidding = asyncio.create_task(self.bid(ws, session))
        stop = asyncio.create_task(self.run.stopping.wait())
        done, _ = await asyncio.wait([reading, bidding, stop], return_when=asyncio.FIRST_COMPLETED)
        reason = None
        if stop in done:
            reason = "end of run"
        elif bidding in done and bidding.result() == "gave up":
            reason = "gave up"
        elif bidding in done:  # bidding is over for this run: go on reading
            done, _ = await asyncio.wait([reading, stop], return_when=asyncio.FIRST_COMPLETED)
            reason = "end of run" if stop in done else None
        for task in (reading, bidding, stop):
            task.cancel()
        if reason is None:
            # Cut off: a bid still in the instance, or whose update was still on its way, is
            # owed no answer.
            now = self.run.clock()
            for bid in self.sent.values():
                if not bid.answers and (
                    bid is self.current or now - bid.sent < self.run.answer_timeout
                ):
                    bid.cut = True
        return reason

    @property
    def waiting(self):
        return self.current is not None

    def amount(self, auction):
        price = self.prices.get(auction, 100000)
        for _ in range(1000):
            if self.rng.random() < 0.15:
                value = price - self.rng.randint(0, 300)
            else:
                value = price + self.rng.randint(1, 500)
            if value > 0 and value not in self.used:
                self.used.add(value)
                return value
        raise RuntimeError("no unused amount found")

    async def bid(self, ws, session):
        while self.run.bidding:
            auction = self.rng.choice(AUCTIONS)
            amount = self.amount(auction)
            bid = Bid(
                self.name,
                auction,
                amount,
                self.instance.index,
                session.id,
                self.run.clock(),
                self.run.history.epochs,
            )
            self.run.history.bids.append(bid)
            self.sent[bid.key] = bid
            self.current = bid
            self.marker = asyncio.get_running_loop().create_future()
            message = {"auction_id": auction, "user_id": self.name, "amount": amount / 100}
            try:
                await ws.send(json.dumps(message))
                await ws.send(MARKER)
                await asyncio.wait_for(self.marker, self.run.answer_timeout)
            except websockets.ConnectionClosed:
                await asyncio.Future()  # the reader reports the end
            except asyncio.TimeoutError:
                if not bid.answers:
                    bid.gave_up_after = self.run.answer_timeout
                self.current = None
                return "gave up"
            self.current = None
            await asyncio.sleep(self.rng.uniform(0, 0.05))
        return "done"

    def received(self, session, text):
        now = self.run.clock()
        update = parse_update(text)
        if update is not None:
            session.received.append(text)
            auction, user, amount = update
            self.prices[auction] = max(self.prices.get(auction, 0), amount)
            bid = self.sent.get((user, amount))
            if bid is not None:
                bid.answers.append(Answer("accepted", text, now))
            return
        if text.startswith(MARKER_REPLY) and self.marker and not self.marker.done():
            self.marker.set_result(None)
            return
        if self.current is None:
            session.strays.append(text)
            return
        bid = self.current
        bid.answers.append(Answer(classify(text), text, now))
        low = LOW.match(text)
        if low:
            self.prices[bid.auction] = max(
                self.prices.get(bid.auction, 0), cents(float(low.group(2)))
            )
