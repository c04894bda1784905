#!/usr/bin/env python3
"""The Debian package of `make package`, built from this build tree and only looked at:
nothing is installed and no service of the machine is touched.

    package_test.py BUILD_DIR

Checks the control data and contents with dpkg-deb, the maintainer scripts' syntax and what
they do to a root of their own (DPKG_ROOT), the unit's keys, the unit and its example
drop-ins with `systemd-analyze verify` (first shown to fail on a unit with a misspelt key, so
that a silent pass means something) and `systemd-analyze security`, the copyright file, and
that the binary's system calls in a short session against a real Redis all lie inside the
unit's system call filter.
"""

import asyncio
import configparser
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from service_process import free_port, start_redis, wait_for_line  # noqa: E402

EXPECTED_FILES = {
    "./usr/bin/velmora": "-rwxr-xr-x",
    "./lib/systemd/system/velmora.service": "-rw-r--r--",
    "./etc/default/velmora": "-rw-r--r--",
    "./usr/share/doc/velmora/README.md": "-rw-r--r--",
    "./usr/share/doc/velmora/copyright": "-rw-r--r--",
    "./usr/share/doc/velmora/examples/redis-url.conf": "-rw-r--r--",
    "./usr/share/doc/velmora/examples/low-port.conf": "-rw-r--r--",
    "./usr/share/velmora/prometheus/alerts.yml": "-rw-r--r--",
    "./usr/share/velmora/grafana/velmora.json": "-rw-r--r--",
}
UNIT = "lib/systemd/system/velmora.service"
EXAMPLES = "usr/share/doc/velmora/examples"
# `systemd-analyze security` rates 2.0 and below "OK".
MAX_EXPOSURE = 2.0


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=True, **kwargs).stdout


def build_package(build_dir, out_dir):
    run("cpack", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out_dir)
    debs = glob.glob(os.path.join(out_dir, "velmora_*_amd64.deb"))
    assert len(debs) == 1, debs
    return debs[0]


SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def check_control(deb):
    fields = {name: run("dpkg-deb", "-f", deb, name).strip()
              for name in ("Package", "Version", "Architecture", "Maintainer", "Description",
                           "Depends", "Section")}
    assert fields["Package"] == "velmora", fields
    assert fields["Architecture"] == "amd64", fields
    assert fields["Version"], fields
    assert fields["Section"] == "net", fields
    assert fields["Description"] == "live auctions over WebSocket", fields
    depends = [d.split()[0] for d in fields["Depends"].split(",")]
    for library in ("libc6", "libstdc++6", "init-system-helpers"):
        assert library in depends, fields["Depends"]
    return fields["Version"]


def check_contents(deb):
    files = {}
    for line in run("dpkg-deb", "-c", deb).splitlines():
        parts = line.split()
        mode, owner, path = parts[0], parts[1], parts[-1]
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path] = mode
    assert files == EXPECTED_FILES, files


def check_control_files(deb, work):
    control = os.path.join(work, "control")
    run("dpkg-deb", "-e", deb, control)
    with open(os.path.join(control, "conffiles")) as f:
        assert f.read() == "/etc/default/velmora\n"
    for script in ("postinst", "prerm", "postrm"):
        path = os.path.join(control, script)
        assert os.access(path, os.X_OK), script
        run("sh", "-n", path)


def read_unit(path):
    # Not strict: a key may be given more than once (SystemCallFilter=); the last one wins here.
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str  # keys are case-sensitive
    with open(path) as f:
        parser.read_file(f)
    return parser


def check_unit_keys(root):
    unit = read_unit(os.path.join(root, UNIT))
    service = unit["Service"]
    expected = {
        "ExecStart": "/usr/bin/velmora $VELMORA_ARGS",
        "EnvironmentFile": "-/etc/default/velmora",
        "Restart": "on-failure",
        "DynamicUser": "yes",
        "NoNewPrivileges": "yes",
        "ProtectSystem": "strict",
        "ProtectHome": "yes",
        "PrivateTmp": "yes",
        "CapabilityBoundingSet": "",
        "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
        "SystemCallArchitectures": "native",
        "UMask": "0077",
    }
    for key, value in expected.items():
        assert service.get(key) == value, (key, service.get(key))
    # 100,000 connections and the few descriptors the process holds besides.
    assert int(service["LimitNOFILE"]) >= 100016, service["LimitNOFILE"]
    assert unit["Install"]["WantedBy"] == "multi-user.target"
    with open(os.path.join(root, "etc/default/velmora")) as f:
        assert any(line.startswith("VELMORA_ARGS=") for line in f), "no VELMORA_ARGS"


def verify_output(unit_path):
    result = subprocess.run(["systemd-analyze", "verify", unit_path], capture_output=True,
                            text=True)
    return result.returncode, (result.stdout + result.stderr).strip()


def exposure(unit_path):
    """The overall exposure `systemd-analyze security` gives the unit (with the drop-ins of
    its folder), from 0 (locked down) to 10."""
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", unit_path],
                            capture_output=True, text=True)
    match = re.search(r"Overall exposure level for velmora\.service: ([0-9.]+)", result.stdout)
    assert match, (result.stdout, result.stderr)
    return float(match.group(1))


def check_with_systemd(root, work):
    """systemd-analyze verify on the unit as packaged, but with ExecStart pointing at the
    extracted binary: verify insists that the command exists, and nothing is installed."""
    if not shutil.which("systemd-analyze"):
        raise AssertionError("systemd-analyze is missing (scripts/setup installs systemd)")
    binary = os.path.join(root, "usr/bin/velmora")
    with open(os.path.join(root, UNIT)) as f:
        text = f.read()
    assert text.count("ExecStart=/usr/bin/velmora ") == 1
    unit_dir = os.path.join(work, "units")
    os.makedirs(os.path.join(unit_dir, "broken"))
    good = os.path.join(unit_dir, "velmora.service")
    with open(good, "w") as f:
        f.write(text.replace("ExecStart=/usr/bin/velmora ", f"ExecStart={binary} "))
    broken = os.path.join(unit_dir, "broken", "velmora.service")
    with open(broken, "w") as f:
        f.write(text.replace("ExecStart=/usr/bin/velmora ", f"ExecStart={binary} ")
                .replace("NoNewPrivileges=", "NoNewPrivilege="))

    status, output = verify_output(broken)
    assert "Unknown key" in output and "NoNewPrivilege" in output, (status, output)
    status, output = verify_output(good)
    assert status == 0 and output == "", (status, output)

    # The rating, of the unit as packaged and with each example drop-in an operator may add.
    # A copy without its hardening is rated exposed: the score is the unit's, not a constant.
    weak_dir = os.path.join(unit_dir, "weak")
    os.makedirs(weak_dir)
    with open(os.path.join(weak_dir, "velmora.service"), "w") as f:
        f.write(text.split("\n# The service needs sockets")[0] + "\nDynamicUser=yes\n"
                "\n[Install]\nWantedBy=multi-user.target\n")
    assert exposure(os.path.join(weak_dir, "velmora.service")) > 5, "a weak unit rated OK"
    score = exposure(good)
    assert score <= MAX_EXPOSURE, score
    for example in sorted(os.listdir(os.path.join(root, EXAMPLES))):
        folder = os.path.join(unit_dir, example)
        os.makedirs(os.path.join(folder, "velmora.service.d"))
        shutil.copy(good, folder)
        with open(os.path.join(root, EXAMPLES, example)) as f:
            dropin = f.read().replace("/usr/bin/velmora ", f"{binary} ")
        with open(os.path.join(folder, "velmora.service.d", example), "w") as f:
            f.write(dropin)
        unit = os.path.join(folder, "velmora.service")
        status, output = verify_output(unit)
        assert status == 0 and output == "", (example, status, output)
        assert exposure(unit) <= MAX_EXPOSURE, (example, exposure(unit))
    return score


def check_maintainer_scripts(work, root):
    """The maintainer scripts against a root of their own, as dpkg runs them with DPKG_ROOT:
    the unit is enabled on install with nothing running (an image's first boot starts it),
    an administrator's disabling survives an upgrade, removal masks it and purge forgets it.
    Nothing touches the machine's own systemd."""
    control = os.path.join(work, "control")
    target = os.path.join(work, "target")
    os.makedirs(os.path.join(target, "lib/systemd/system"))
    shutil.copy(os.path.join(root, UNIT), os.path.join(target, UNIT))
    wants = os.path.join(target, "etc/systemd/system/multi-user.target.wants/velmora.service")
    mask = os.path.join(target, "etc/systemd/system/velmora.service")

    def script(name, *args):
        env = dict(os.environ, DPKG_ROOT=target, DPKG_MAINTSCRIPT_PACKAGE="velmora",
                   DPKG_MAINTSCRIPT_NAME=name)
        subprocess.run(["sh", os.path.join(control, name), *args], env=env, check=True,
                       capture_output=True, timeout=30)

    def helper(*args):
        env = dict(os.environ, DPKG_ROOT=target, DPKG_MAINTSCRIPT_PACKAGE="velmora",
                   DPKG_MAINTSCRIPT_NAME="postinst")
        subprocess.run(["deb-systemd-helper", *args], env=env, check=True, capture_output=True)

    script("postinst", "configure")
    assert os.readlink(wants) == "/lib/systemd/system/velmora.service"
    helper("disable", "velmora.service")
    assert not os.path.lexists(wants)
    script("postinst", "configure", "0.0.9")
    assert not os.path.lexists(wants), "an upgrade enabled a unit the administrator disabled"
    helper("enable", "velmora.service")
    script("prerm", "remove")
    script("postrm", "remove")
    assert os.readlink(mask) == "/dev/null"
    script("postrm", "purge")
    assert not os.path.lexists(mask) and not os.path.lexists(wants)


def deb822_paragraphs(text):
    """Paragraphs of a Debian control-style file as dicts; a continuation line (one that
    starts with a space) belongs to the field above it."""
    paragraphs = []
    for block in text.strip("\n").split("\n\n"):
        fields, name = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")):
                assert name, f"continuation without a field: {line!r}"
                fields[name] += "\n" + line[1:]
            else:
                name, colon, value = line.partition(":")
                assert colon and name and " " not in name, f"not a field: {line!r}"
                assert name not in fields, f"field {name} twice"
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def check_copyright(root):
    """The machine-readable copyright format: a header naming the format, Files paragraphs
    that cover everything, and the text of every licence they name."""
    with open(os.path.join(root, "usr/share/doc/velmora/copyright")) as f:
        header, *rest = deb822_paragraphs(f.read())
    assert header["Format"] == \
        "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", header
    assert header["Upstream-Name"] == "velmora", header
    files = [p for p in rest if "Files" in p]
    licenses = {p["License"].split("\n")[0]: p["License"] for p in rest if "Files" not in p}
    assert files and files[0]["Files"] == "*", files
    for paragraph in files:
        assert paragraph["Copyright"], paragraph
        name = paragraph["License"].split("\n")[0]
        assert name in licenses and "\n" in licenses[name], f"no text for licence {name}"
    assert "/usr/share/common-licenses/Apache-2.0" in licenses["Apache-2.0"]


def check_binary_runs(root, version):
    result = subprocess.run([os.path.join(root, "usr/bin/velmora"), "-h"], capture_output=True,
                            text=True)
    assert result.returncode == 0, result
    assert "  -demo\n" in result.stderr, result.stderr
    # The binary names the package's version, and the commit it was built from when the
    # build came from a checkout.
    result = subprocess.run([os.path.join(root, "usr/bin/velmora"), "-version"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result
    expected = f"velmora {version}"
    revision = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--short=7", "HEAD"],
                              capture_output=True, text=True)
    if revision.returncode == 0:
        expected += f" ({revision.stdout.strip()})"
    assert result.stdout == expected + "\n", (result.stdout, expected)


def syscall_groups():
    """Every group `systemd-analyze syscall-filter` knows, with its entries (names and
    nested groups)."""
    text = run("systemd-analyze", "syscall-filter")
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), set())
        elif line.strip() and not line.strip().startswith("#") and current is not None:
            current.add(line.strip())
    return groups


def expand(groups, name, seen=None):
    seen = set() if seen is None else seen
    names = set()
    for entry in groups[name]:
        if entry.startswith("@"):
            if entry not in seen:
                seen.add(entry)
                names |= expand(groups, entry, seen)
        else:
            names.add(entry)
    return names


def unit_syscall_filter(root):
    """The system calls the unit's SystemCallFilter= lines allow: the allowed groups less
    the denied ones."""
    allowed, denied = set(), set()
    groups = syscall_groups()
    with open(os.path.join(root, UNIT)) as f:
        for line in f:
            if not line.startswith("SystemCallFilter="):
                continue
            value = line.split("=", 1)[1].strip()
            into = denied if value.startswith("~") else allowed
            for word in value.lstrip("~").split():
                into |= expand(groups, word) if word.startswith("@") else {word}
    assert allowed, "the unit has no system call filter"
    return allowed - denied


async def bidding_session(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", compression=None) as bidder:
        for amount in (1500, 1600):
            await bidder.send(json.dumps({"auction_id": "a", "user_id": "u",
                                          "amount": amount}))
            update = json.loads(await asyncio.wait_for(bidder.recv(), 10))
            assert update["type"] == "BID_UPDATE", update
        await bidder.send(json.dumps({"auction_id": "a", "user_id": "u", "amount": 1}))
        reply = await asyncio.wait_for(bidder.recv(), 10)
        assert reply.startswith("error: bid amount"), reply


def check_system_calls(root, work):
    """Runs the packaged binary under `strace -f -c` as the unit would run it with the
    Redis drop-in (a secret file, a metrics listener), through a session that bids, scrapes
    and checks health, and checks every system call it made against the unit's filter: with
    systemd not running the test, this is how it shows the service lives inside it."""
    allowed = unit_syscall_filter(root)
    folder = os.path.join(work, "strace")
    os.makedirs(folder)
    redis, redis_port = start_redis(folder, "--requirepass", "pw-3f9d")
    secret = os.path.join(folder, "redis-url")
    with open(os.open(secret, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(f"redis://:pw-3f9d@127.0.0.1:{redis_port}\n")
    port, metrics_port = free_port(), free_port()
    summary = os.path.join(folder, "summary")
    # LeakSanitizer cannot run under ptrace; the sanitizers' other calls stay in the count.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    proc = subprocess.Popen(
        ["strace", "-f", "-c", "-o", summary, os.path.join(root, "usr/bin/velmora"),
         "-addr", f"127.0.0.1:{port}", "-metrics-addr", f"127.0.0.1:{metrics_port}",
         "-store", "redis", "-redis-file", secret], stderr=subprocess.PIPE, env=env)
    try:
        wait_for_line(proc, "Redis: connected to", timeout=30)
        wait_for_line(proc, "Redis: connected to", timeout=30)
        asyncio.run(asyncio.wait_for(bidding_session(port), 60))
        for url in (f"http://127.0.0.1:{port}/health", f"http://127.0.0.1:{metrics_port}/metrics"):
            with urllib.request.urlopen(url, timeout=10) as response:
                assert response.status == 200, url
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            service = int(f.read().split()[0])
        os.kill(service, signal.SIGTERM)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        redis.kill()
        redis.wait()
    made = set()
    with open(summary) as f:
        for line in f:
            words = line.split()
            if words and re.fullmatch(r"[0-9.]+", words[0]) and words[-1] != "total":
                made.add(words[-1])
    assert {"accept4", "sendmsg", "connect"} & made, made  # the summary was read
    outside = sorted(made - allowed)
    assert not outside, f"system calls outside the unit's filter: {outside}"
    return len(made)


def main():
    build_dir = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        deb = build_package(build_dir, os.path.join(work, "out"))
        version = check_control(deb)
        check_contents(deb)
        check_control_files(deb, work)
        root = os.path.join(work, "root")
        run("dpkg-deb", "-x", deb, root)
        check_unit_keys(root)
        score = check_with_systemd(root, work)
        check_maintainer_scripts(work, root)
        check_copyright(root)
        check_binary_runs(root, version)
        calls = check_system_calls(root, work)
    print(f"package: exposure {score}, {calls} distinct system calls, all inside the filter")
    print("package: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
