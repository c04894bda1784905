#!/usr/bin/env python3
"""The Debian package of `make package`, built from this build tree and only looked at:
nothing is installed and no service of the machine is touched.

    package_test.py BUILD_DIR

Checks the control data and contents with dpkg-deb, the maintainer scripts' syntax, the
unit's keys, and the unit with `systemd-analyze verify` (first shown to fail on a unit with
a misspelt key, so that a silent pass means something).
"""

import configparser
import glob
import os
import shutil
import subprocess
import sys
import tempfile

EXPECTED_FILES = {
    "./usr/bin/velmora": "-rwxr-xr-x",
    "./lib/systemd/system/velmora.service": "-rw-r--r--",
    "./etc/default/velmora": "-rw-r--r--",
    "./usr/share/doc/velmora/README.md": "-rw-r--r--",
}
UNIT = "lib/systemd/system/velmora.service"


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=True, **kwargs).stdout


def build_package(build_dir, out_dir):
    run("cpack", "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out_dir)
    debs = glob.glob(os.path.join(out_dir, "velmora_*_amd64.deb"))
    assert len(debs) == 1, debs
    return debs[0]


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
    for library in ("libc6", "libstdc++6"):
        assert library in depends, fields["Depends"]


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
    parser = configparser.ConfigParser(interpolation=None, strict=True)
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


def check_binary_runs(root):
    result = subprocess.run([os.path.join(root, "usr/bin/velmora"), "-h"], capture_output=True,
                            text=True)
    assert result.returncode == 0, result
    assert "  -demo\n" in result.stderr, result.stderr


def main():
    build_dir = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        deb = build_package(build_dir, os.path.join(work, "out"))
        check_control(deb)
        check_contents(deb)
        check_control_files(deb, work)
        root = os.path.join(work, "root")
        run("dpkg-deb", "-x", deb, root)
        check_unit_keys(root)
        check_with_systemd(root, work)
        check_binary_runs(root)
    print("package: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
