"""What the Python tests share for running the real binary: a free port, its log and a
redis-server of the test's own."""

import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_line(proc, text, timeout=10):
    """Reads the process's standard error until a line holds `text`; gives the lines read."""
    deadline = time.monotonic() + timeout
    lines = []
    while time.monotonic() < deadline:
        line = proc.stderr.readline().decode()
        if not line:
            break
        lines.append(line)
        if text in line:
            return lines
    raise AssertionError(f"no line with {text!r} in {lines!r}")


def start_redis(folder, *extra, port=None, timeout=10):
    """Starts redis-server on loopback with no persistence, its files in `folder`; gives the
    process and its port once it listens. `extra` are more redis-server options."""
    port = port or free_port()
    proc = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--dir", folder,
         "--save", "", "--appendonly", "no", "--logfile", os.path.join(folder, "redis.log"),
         *extra])
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            raise AssertionError(f"redis-server on port {port} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            if time.monotonic() > deadline:
                proc.kill()
                raise AssertionError(f"redis-server did not start on port {port}")
            time.sleep(0.05)
