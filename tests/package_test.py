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
    "./usr/share/doc/velmora/copyright": "-rw-r--r--",
}
UNIT = "lib/systemd/system/velmora.service"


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
    for library in ("libc6", "libstdc++6"):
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
        check_with_systemd(root, work)
        check_copyright(root)
        check_binary_runs(root, version)
    print("package: 1 passed, 0 failed")


if __name__ == "__main__":
    main()
