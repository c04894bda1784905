"""The processes of a chaos run: one redis-server, the instances of the service, and a TCP
proxy per instance through which it reaches Redis. Every process is a child of this one,
started on a loopback port and stopped by its own PID."""

import asyncio
import ctypes
import http.client
import os
import shutil
import signal
import socket
import time

REDIS_SERVER = "/usr/bin/redis-server"
PR_SET_PDEATHSIG = 1
SANITIZER_MARKS = (
    "AddressSanitizer",
    "LeakSanitizer",
    "UndefinedBehaviorSanitizer",
    "runtime error:",
)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    """Run in the child before exec: should the harness itself be killed, so is the child."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


async def spawn(argv, **kwargs):
    return await asyncio.create_subprocess_exec(*argv, preexec_fn=die_with_parent, **kwargs)


# --- A minimal RESP client: one command per connection, every step under a deadline.


class RedisError(Exception):
    pass


async def read_reply(reader):
    line = (await reader.readuntil(b"\r\n"))[:-2]
    kind, rest = line[:1], line[1:]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        return RedisError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        size = int(rest)
        if size < 0:
            return None
        return (await reader.readexactly(size + 2))[:-2].decode()
    if kind == b"*":
        size = int(rest)
        if size < 0:
            return None
        return [await read_reply(reader) for _ in range(size)]
    raise RedisError(f"unreadable reply {line!r}")


async def redis_call(port, *args, timeout=2.0):
    """One command's reply (a RedisError for an error reply); raises on a connection failure
    or after `timeout` seconds."""

    async def call():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            request = f"*{len(args)}\r\n".encode()
            for arg in args:
                data = str(arg).encode()
                request += b"$%d\r\n%s\r\n" % (len(data), data)
            writer.write(request)
            await writer.drain()
            return await read_reply(reader)
        finally:
            writer.close()

    return await asyncio.wait_for(call(), timeout)


# --- redis-server


class Redis:
    def __init__(self, folder):
        self.folder = folder
        self.data = os.path.join(folder, "redis")
        self.port = free_port()
        self.proc = None
        self.stopped = False  # under SIGSTOP

    async def start(self):
        os.makedirs(self.data, exist_ok=True)
        argv = [
            REDIS_SERVER,
            "--port",
            str(self.port),
            "--bind",
            "127.0.0.1",
            "--dir",
            self.data,
            "--appendonly",
            "yes",
            "--appendfsync",
            "always",
            "--save",
            "",
            "--logfile",
            os.path.join(self.folder, "redis.log"),
        ]
        self.proc = await spawn(
            argv, stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL
        )
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                if await redis_call(self.port, "PING", timeout=1) == "PONG":
                    return
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                pass
            await asyncio.sleep(0.05)
        raise RuntimeError("redis-server did not answer PING within 20 s")

    def signal(self, signum):
        if self.proc and self.proc.returncode is None:
            self.proc.send_signal(signum)
        self.stopped = signum == signal.SIGSTOP

    async def kill(self):
        self.signal(signal.SIGKILL)
        await self.proc.wait()

    def erase(self):
        shutil.rmtree(self.data, ignore_errors=True)

    async def close(self):
        if self.proc and self.proc.returncode is None:
            self.proc.send_signal(signal.SIGCONT)
            await self.kill()


# --- The proxy: forwards each connection to Redis until told to black-hole it, from then
# on it reads and drops both ways without closing, as a lost NAT entry does.


class ProxiedConnection:
    def __init__(self, inbound, outbound, redis_side_port):
        self.inbound = inbound
        self.outbound = outbound
        self.redis_side_port = redis_side_port  # what Redis's CLIENT LIST shows as its port
        self.blackholed = False

    def close(self):
        for writer in (self.inbound, self.outbound):
            writer.close()


class Proxy:
    def __init__(self, redis):
        self.redis = redis
        self.connections = set()
        self.server = None
        self.port = 0

    async def start(self):
        self.server = await asyncio.start_server(self.accept, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def accept(self, in_reader, in_writer):
        try:
            out_reader, out_writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", self.redis.port), 2
            )
        except (OSError, asyncio.TimeoutError):
            in_writer.close()
            return
        connection = ProxiedConnection(
            in_writer, out_writer, out_writer.get_extra_info("sockname")[1]
        )
        self.connections.add(connection)
        try:
            await asyncio.gather(
                self.pump(connection, in_reader, out_writer, from_instance=True),
                self.pump(connection, out_reader, in_writer, from_instance=False),
            )
        finally:
            self.connections.discard(connection)

    async def pump(self, connection, reader, writer, from_instance):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                if connection.blackholed:
                    continue
                writer.write(data)
                await writer.drain()
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            # Behind a black hole the instance hears nothing of Redis's end either: its side
            # stays open until the instance itself gives the connection up.
            if connection.blackholed and not from_instance:
                connection.outbound.close()
            else:
                connection.close()

    def find(self, redis_side_port):
        return next((c for c in self.connections if c.redis_side_port == redis_side_port), None)

    async def close(self):
        self.server.close()
        for connection in list(self.connections):
            connection.close()


# --- An instance of the service


class Instance:
    def __init__(self, index, binary, folder, redis, clock, problems):
        self.index = index
        self.binary = binary
        self.port = free_port()
        self.redis = redis
        self.proxy = Proxy(redis)
        self.log_path = os.path.join(folder, f"instance{index}.log")
        self.clock = clock
        self.problems = problems
        self.proc = None
        self.reader = None
        self.generation = 0
        self.killed = set()  # generations this harness killed
        self.ready = asyncio.Event()
        self.connected_lines = 0

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    async def start(self, ready_timeout=20.0):
        """Starts the binary and waits until it is ready to decide bids: `/ready` answers 200
        where the binary has it, else both of its Redis connections are up."""
        if not self.proxy.server:
            await self.proxy.start()
        self.generation += 1
        self.connected_lines = 0
        argv = [
            self.binary,
            "-addr",
            f"127.0.0.1:{self.port}",
            "-store",
            "redis",
            "-redis",
            f"127.0.0.1:{self.proxy.port}",
        ]
        self.proc = await spawn(
            argv, stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE
        )
        self.reader = asyncio.create_task(self.read_log(self.proc, self.generation))
        started = time.monotonic()
        while time.monotonic() - started < ready_timeout:
            if self.proc.returncode is not None:
                break
            status = await asyncio.to_thread(self.ready_status)
            if status == 200 or (status == 404 and self.connected_lines >= 2):
                self.ready.set()
                return True
            await asyncio.sleep(0.05)
        self.problems.append(
            f"instance {self.index} was not ready within {ready_timeout:.0f} s of its start "
            f"at {self.clock():.2f} s"
        )
        return False

    def ready_status(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=1)
        try:
            connection.request("GET", "/ready")
            return connection.getresponse().status
        except OSError:
            return None
        finally:
            connection.close()

    async def read_log(self, proc, generation):
        with open(self.log_path, "ab") as log:
            while True:
                line = await proc.stderr.readline()
                if not line:
                    break
                log.write(line)
                text = line.decode(errors="replace")
                if "Redis: connected to" in text:
                    self.connected_lines += 1
                if any(mark in text for mark in SANITIZER_MARKS):
                    self.problems.append(
                        f"instance {self.index}: {text.strip()} (log {self.log_path})"
                    )
        code = await proc.wait()
        if generation not in self.killed:
            self.problems.append(
                f"instance {self.index} exited by itself with status {code} at {self.clock():.2f} s"
            )

    async def kill(self):
        self.ready.clear()
        self.killed.add(self.generation)
        if self.proc.returncode is None:
            self.proc.send_signal(signal.SIGKILL)
        await self.proc.wait()
        await self.reader

    async def close(self):
        if self.proc:
            await self.kill()
        await self.proxy.close()
