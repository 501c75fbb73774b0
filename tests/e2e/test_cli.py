"""The command line as a user meets it: the built kavo (Linux) and kavo.exe (under Wine, with its
output redirected) print the version, the usage text and the unknown-command error with the same
bytes and exit codes, and kavo.exe carries its icon, manifest and version record.

Binaries: $KAVO_LINUX_BIN and $KAVO_WINDOWS_BIN, else under $KAVO_BUILD (the build root, default
build/): linux/src/cmd/kavo/kavo and windows/src/cmd/kavo/kavo.exe. A missing kavo.exe (or Wine)
skips its cases."""

from __future__ import annotations

import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts/lib"))

from pe_resources import pe_resources, version_strings  # noqa: E402

BUILD = Path(os.environ.get("KAVO_BUILD", REPO / "build"))

VERSION = b"Solvane VPN 0.5.2\n"
# What `kavo help` prints, the same on both builds. The program generates it from its command
# table; this golden copy is the one the tests hold.
USAGE = (Path(__file__).parent / "golden/usage.txt").read_bytes()

# One log line: local date and time, then the message.
LOG_LINE = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def linux_binary() -> Path:
    path = Path(os.environ.get("KAVO_LINUX_BIN", BUILD / "linux/src/cmd/kavo/kavo"))
    if not path.is_file():
        pytest.fail(f"kavo is not built: {path} does not exist (set KAVO_BUILD or KAVO_LINUX_BIN)")
    return path


def windows_binary() -> Path:
    path = Path(os.environ.get("KAVO_WINDOWS_BIN", BUILD / "windows/src/cmd/kavo/kavo.exe"))
    if not path.is_file():
        pytest.skip(f"kavo.exe is not built: {path}")
    return path


def run_linux(args: list[str]) -> subprocess.CompletedProcess:
    return subprocess.run([str(linux_binary()), *args], capture_output=True, timeout=30,
                          stdin=subprocess.DEVNULL)


def run_windows(args: list[str]) -> subprocess.CompletedProcess:
    exe = windows_binary()
    if not shutil.which("wine"):
        pytest.skip("wine is not installed")
    env = dict(os.environ)
    # The build folder holding the exe keeps the private Wine prefix (scripts/wine-run).
    env["KAVO_BUILD_DIR"] = str(exe.parents[3])
    # No display: a message box cannot wait for a click that never comes.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return subprocess.run([str(REPO / "scripts/wine-run"), str(exe), *args], capture_output=True,
                          timeout=120, env=env, stdin=subprocess.DEVNULL)


RUNNERS = [pytest.param(run_linux, id="kavo"),
           pytest.param(run_windows, id="kavo.exe", marks=pytest.mark.wine)]

CASES = [
    # args, exit code, standard output, standard error (a regular expression, whole)
    (["version"], 0, VERSION, b""),
    (["--version"], 0, VERSION, b""),
    (["version", "x"], 0, VERSION, b""),
    (["help"], 0, USAGE, b""),
    (["-h"], 0, USAGE, b""),
    # The error is logged once; the usage text comes first, on standard output.
    (["Status"], 1, USAGE, LOG_LINE + rb"error: orden desconocida: Status\r?\n"),
    # A launcher's "-psn_" argument is dropped before the command word is chosen.
    (["-psn_0_4711", "--version"], 0, VERSION, b""),
    (["-psn_0_4711", "Status"], 1, USAGE, LOG_LINE + rb"error: orden desconocida: Status\r?\n"),
]


@pytest.mark.parametrize("run", RUNNERS)
@pytest.mark.parametrize("args,code,out,err", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_command_line(run, args, code, out, err):
    res = run(args)
    assert res.returncode == code, res.stderr.decode(errors="replace")
    assert res.stdout == out
    assert re.fullmatch(err, res.stderr), res.stderr


# The commands whose options `-h` lists (start and stop take none: their arguments go to the
# elevated copy), and the golden copy of what each build prints for them, in this order.
OPTION_COMMANDS = ["run", "service", "install", "uninstall", "status", "metrics", "join", "leave", "viewer",
                   "set-password"]
FLAG_HELP = {"kavo": "golden/flags-linux.txt", "kavo.exe": "golden/flags-windows.txt"}


def flag_help(run) -> bytes:
    """Every command's option list as `kavo CMD -h` writes it (on standard error, exit code 0),
    each after a line naming the command."""
    text = b""
    for word in OPTION_COMMANDS:
        res = run([word, "-h"])
        assert res.returncode == 0 and res.stdout == b"", (word, res.stdout, res.stderr)
        text += f"$ kavo {word} -h\n".encode() + res.stderr.replace(b"\r\n", b"\n")
    return text


@pytest.mark.parametrize("run", RUNNERS)
def test_option_lists_speak_spanish_without_type_words(run, request):
    """The option lists in the program's words: "(por defecto: …)" and no Go type words. Each
    build has its own copy, since the defaults (the state folder) differ. After a change of the
    options, KAVO_UPDATE_GOLDEN=1 writes the copies anew from the programs (read the diff)."""
    build = request.node.callspec.id
    got = flag_help(run)
    golden = Path(__file__).parent / FLAG_HELP[build]
    if os.environ.get("KAVO_UPDATE_GOLDEN") == "1":
        golden.write_bytes(got)
    assert got == golden.read_bytes(), got.decode()
    for go_word in (b"(default", b" string\n", b" uint\n", b" int\n"):
        assert go_word not in got


@pytest.mark.wine
def test_windows_executable_carries_icon_manifest_and_version():
    subsystem, res = pe_resources(windows_binary().read_bytes())
    assert subsystem == 2, "kavo.exe must be a GUI-subsystem program"

    manifests = res.get(24, [])
    assert len(manifests) == 1
    manifest = manifests[0].decode()
    assert "<description>Solvane VPN</description>" in manifest
    assert 'level="asInvoker"' in manifest
    assert ">true/pm</dpiAware>" in manifest and ">PerMonitorV2</dpiAwareness>" in manifest
    assert "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" in manifest  # Windows 10 and later

    groups = res.get(14, [])
    assert groups, "no icon"
    _, kind, count = struct.unpack_from("<HHH", groups[0], 0)
    sizes = sorted(groups[0][6 + 14 * i] or 256 for i in range(count))
    assert kind == 1 and sizes == [16, 32, 48, 256]
    assert len(res.get(3, [])) == count  # each image of the group is present

    versions = res.get(16, [])
    assert len(versions) == 1
    texts = version_strings(versions[0])
    assert texts["ProductName"] == "Solvane VPN"
    assert texts["ProductVersion"] == "0.5.2"
    assert "kavo.exe" in texts.values()
    # VS_FIXEDFILEINFO: file version 0.5.2.0
    fixed = versions[0].index(struct.pack("<I", 0xFEEF04BD))
    ms, ls = struct.unpack_from("<II", versions[0], fixed + 8)
    assert (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF) == (0, 5, 2, 0)
