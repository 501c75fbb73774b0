"""scripts/demo --wait as a newcomer runs it: the two nodes join, their status shows the relay
first and then the direct path with its latency, and both viewers answer on this machine's own
127.0.0.1 (each on its port, forwarded into its node's namespace), where the browser tests'
chromium finds the login view. Ctrl+C then removes everything the demo made, and so does every
other way it ends: SIGTERM, SIGHUP, an output pipe whose reader went away (as `| tee` under
Ctrl+C), Ctrl+C to a demo a script started with `&`. `--shots` saves each viewer showing its peers.

Needs root, the Linux build (kavo, kavo-coord), socat, and playwright-core in tests/viewer
(scripts/bootstrap installs them)."""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import netns

pytestmark = pytest.mark.tooling

REPO = Path(__file__).resolve().parents[2]
VIEWER_TESTS = REPO / "tests/viewer"
DEMO = REPO / "scripts/demo"


def free_port_pair() -> int:
    """A port p of 127.0.0.1 such that p and p + 1 are both free now."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no two free ports in a row")


def demo_namespaces(pid: int) -> list[str]:
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.startswith(f"kvdemo{pid}-")]


def processes() -> dict[int, tuple[int, str]]:
    """Every process still running (zombies aside): its number, and its session and command line."""
    found = {}
    for proc in Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            stat = (proc / "stat").read_text()
            cmdline = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        state, _ppid, _pgrp, sid = stat[stat.rindex(")") + 2:].split()[:4]
        if state != "Z":
            found[int(proc.name)] = (int(sid), cmdline)
    return found


def left_behind(session: int, tmp: Path) -> list[str]:
    """The processes of the demo's session, and those that name its temporary folder (a browser the
    screenshots started in a session of its own)."""
    return [f"{pid} {cmd}" for pid, (sid, cmd) in processes().items() if sid == session or str(tmp) in cmd]


def assert_nothing_left(demo_pid: int, session: int, tmp: Path):
    """No namespace, process or temporary file of the demo is left; tmp was its $TMPDIR."""
    assert demo_namespaces(demo_pid) == [], "the demo left namespaces behind"
    netns.wait_until(lambda: not left_behind(session, tmp), 10, "the demo's processes to end")
    assert list(tmp.iterdir()) == [], "the demo left temporary files (and the passwords in them) behind"


def interruptible():
    """Gives the demo the Ctrl+C of a terminal even when this run was started in the background,
    where SIGINT comes ignored and a shell could never trap it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture
def can_demo():
    reason = netns.can_run()
    if reason:
        pytest.skip(reason)
    for tool in ("socat", "node", "chromium"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed")
    if not (VIEWER_TESTS / "node_modules/playwright-core").is_dir():
        pytest.skip("playwright-core is not installed in tests/viewer (scripts/bootstrap)")
    netns.binary("kavo"), netns.binary("kavo-coord")  # fails clearly when not built


@pytest.fixture
def demo_tmp():
    """A temporary folder for the demo alone, its $TMPDIR: short, as chromium's socket in it needs."""
    tmp = Path(tempfile.mkdtemp(prefix="kvdemo-test-", dir="/tmp"))
    yield tmp
    shutil.rmtree(tmp, ignore_errors=True)


def demo_env(tmp: Path) -> dict[str, str]:
    """The demo's environment: viewers on two free ports, and its temporary folder."""
    return dict(os.environ, KAVO_DEMO_PORT=str(free_port_pair()), KAVO_LINUX_BUILD=str(netns.linux_build_dir()),
                TMPDIR=str(tmp))


def test_demo_wait_shows_both_paths_and_forwards_both_viewers(tmp_path, can_demo, demo_tmp):
    log_path = tmp_path / "demo.log"
    env = demo_env(demo_tmp)
    port = int(env["KAVO_DEMO_PORT"])
    with open(log_path, "wb") as log:
        demo = subprocess.Popen([str(DEMO), "--wait"], stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env, start_new_session=True,
                                preexec_fn=interruptible)
    try:
        netns.wait_until(lambda: "todo sigue en marcha" in log_path.read_text() or demo.poll() is not None,
                         120, "the demo to get ready")
        out = log_path.read_text()
        assert demo.poll() is None, out

        # The status right after joining, then the direct path with a latency, on each node.
        first = out.index("(recién unido)")
        waited = out.index("esperando el camino directo")
        assert re.search(r"camino hacia equipo-[ab]: (relay|directo)", out[first:waited]), out
        direct = re.findall(r"camino hacia (equipo-[ab]): directo, \d+ ms", out[waited:])
        assert sorted(direct) == ["equipo-a", "equipo-b"], out
        assert "en línea · directo" in out[waited:], out

        urls = [f"http://127.0.0.1:{port}/", f"http://127.0.0.1:{port + 1}/"]
        for url in urls:
            assert f"{url} (en este equipo)" in out, out
        m = re.search(r"la contraseña de los visores está en (\S+) ", out)
        assert m and Path(m.group(1)).is_file(), out
        assert Path(m.group(1)).is_relative_to(env["TMPDIR"]), "the demo's files go in $TMPDIR"

        seen = subprocess.run(["node", "lib/which-view.mjs", *urls], cwd=VIEWER_TESTS, capture_output=True,
                              text=True, timeout=120)
        assert seen.returncode == 0, seen.stdout + seen.stderr
        assert seen.stdout.splitlines() == [f"{url} login" for url in urls]
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGINT)
        try:
            demo.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()

    assert demo.returncode == 130, log_path.read_text()
    assert log_path.read_text().endswith("\n== limpiando\nhecho\n"), "the cleanup's prints are shown"
    assert_nothing_left(demo.pid, demo.pid, demo_tmp)
    for p in (port, port + 1):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", p))  # the forwarder is gone


# Each way a demo ends early. Its output goes into a pipe whose reader copies it to a file, as
# `| tee FILE` does; the reader goes away (as tee does under the same Ctrl+C), then the signal comes,
# to the whole process group as from a terminal (Ctrl+C) or to the demo alone. The demo, or a script
# that started it with `&`, ends, with the signal's status, and leaves nothing.
ENDINGS = [
    # reader, started with & by a script, signal, to the whole group, the demo's status
    pytest.param(["cat"], False, signal.SIGINT, True, 130, id="ctrl-c-after-tee-went"),
    pytest.param(["cat"], False, signal.SIGTERM, False, 143, id="sigterm-after-tee-went"),
    pytest.param(["cat"], False, signal.SIGHUP, False, 129, id="sighup-after-tee-went"),
    # The demo is not this test's child then: its status is the script's to see.
    pytest.param(["cat"], True, signal.SIGINT, True, None, id="ctrl-c-to-a-script-that-used-&"),
    # The reader leaves while the demo is still writing: the demo fails on its own.
    pytest.param(["head", "-c", "100"], False, None, False, "failed", id="head-leaves-early"),
]


@pytest.mark.parametrize("reader, background, sig, to_group, status", ENDINGS)
def test_demo_ends_and_leaves_nothing(tmp_path, can_demo, demo_tmp, reader, background, sig, to_group, status):
    log_path = tmp_path / "demo.log"
    env = demo_env(demo_tmp)
    command = [str(DEMO), "--wait"]
    if background:
        command = ["bash", "-c", '"$@" & echo "pid: $!"; wait', "script", *command]
    read_end, write_end = os.pipe()
    with open(log_path, "wb") as log:
        tee = subprocess.Popen(reader, stdin=read_end, stdout=log)
    started = subprocess.Popen(command, stdout=write_end, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                               env=env, start_new_session=True, preexec_fn=interruptible)
    os.close(read_end)
    os.close(write_end)
    demo_pid = started.pid
    try:
        if sig is None:
            tee.wait(timeout=120)
        else:
            netns.wait_until(lambda: "todo sigue en marcha" in log_path.read_text() or started.poll() is not None,
                             120, "the demo to get ready")
            assert started.poll() is None, log_path.read_text()
            tee.terminate()
            tee.wait()
            if background:
                demo_pid = int(re.search(r"^pid: (\d+)$", log_path.read_text(), re.M).group(1))
            if to_group:
                os.killpg(started.pid, sig)
            else:
                os.kill(demo_pid, sig)
        started.wait(timeout=120)
        netns.wait_until(lambda: demo_pid not in processes(), 120, "the demo to end")
    finally:
        try:  # whatever a failed run left in the session's process group
            os.killpg(started.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        started.wait()

    out = log_path.read_text()
    if status == "failed":
        assert started.returncode != 0, out
    elif status is not None:
        assert started.returncode == status, out
    assert_nothing_left(demo_pid, started.pid, demo_tmp)


def test_demo_shots_show_each_nodes_peers(tmp_path, can_demo, demo_tmp):
    shots = tmp_path / "shots"
    env = demo_env(demo_tmp)
    demo = subprocess.Popen([str(DEMO), "--shots", str(shots)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=env, start_new_session=True, text=True)
    out, _ = demo.communicate(timeout=300)
    assert demo.returncode == 0, out
    images = []
    for n in ("a", "b"):
        png = shots / f"equipo-{n}.png"
        assert f"captura de equipo-{n}: {png}\n" in out, out
        images.append(png.read_bytes())
        assert images[-1].startswith(b"\x89PNG\r\n\x1a\n")
    # The login view is the same page on both nodes; logged in, each shows its own name and peers.
    assert images[0] != images[1], "both screenshots are the same view"
    assert_nothing_left(demo.pid, demo.pid, demo_tmp)
