"""scripts/demo --wait as a newcomer runs it: the two nodes join, their status shows the relay
first and then the direct path with its latency, and both viewers answer on this machine's own
127.0.0.1 (each on its port, forwarded into its node's namespace), where the browser tests'
chromium finds the login view. Ctrl+C then removes everything the demo made.

Needs root, the Linux build (kavo, kavo-coord), socat, and playwright-core in tests/viewer
(scripts/bootstrap installs them)."""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import netns

REPO = Path(__file__).resolve().parents[2]
VIEWER_TESTS = REPO / "tests/viewer"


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


def interruptible():
    """Gives the demo the Ctrl+C of a terminal even when this run was started in the background,
    where SIGINT comes ignored and a shell could never trap it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def test_demo_wait_shows_both_paths_and_forwards_both_viewers(tmp_path):
    reason = netns.can_run()
    if reason:
        pytest.skip(reason)
    for tool in ("socat", "node"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed")
    if not (VIEWER_TESTS / "node_modules/playwright-core").is_dir():
        pytest.skip("playwright-core is not installed in tests/viewer (scripts/bootstrap)")
    netns.binary("kavo"), netns.binary("kavo-coord")  # fails clearly when not built

    port = free_port_pair()
    log_path = tmp_path / "demo.log"
    env = dict(os.environ, KAVO_DEMO_PORT=str(port), KAVO_LINUX_BUILD=str(netns.linux_build_dir()))
    with open(log_path, "wb") as log:
        demo = subprocess.Popen([str(REPO / "scripts/demo"), "--wait"], stdout=log, stderr=subprocess.STDOUT,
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
    assert demo_namespaces(demo.pid) == [], "the demo left namespaces behind"
    for p in (port, port + 1):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", p))  # the forwarder is gone
