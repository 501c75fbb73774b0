"""`kavo service` typed at a console (the Linux node's only service mode): the engine and its panel
run in the foreground, the log goes to kavo.log in the state directory (owner-only) rather than to
the console, and Ctrl+C ends it cleanly; under systemd (JOURNAL_STREAM names standard error) the
log stays on standard error without time stamps. `start` and `stop` say that the systemd unit is
not installed.

Binary: $KAVO_LINUX_BIN, else $KAVO_BUILD/linux/src/cmd/kavo/kavo (default build/)."""

from __future__ import annotations

import os
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KAVO_BUILD", REPO / "build"))


def kavo() -> Path:
    path = Path(os.environ.get("KAVO_LINUX_BIN", BUILD / "linux/src/cmd/kavo/kavo"))
    if not path.is_file():
        pytest.fail(f"kavo is not built: {path} does not exist (set KAVO_BUILD or KAVO_LINUX_BIN)")
    return path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_service_runs_in_the_foreground_with_its_log_in_the_state_directory(tmp_path):
    state = tmp_path / "estado"
    ui = f"127.0.0.1:{free_port()}"
    proc = subprocess.Popen([str(kavo()), "service", "-state", str(state), "-ui", ui],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        answered = None
        while time.monotonic() < deadline and proc.poll() is None:
            answered = subprocess.run([str(kavo()), "status", "-state", str(state), "-ui", ui],
                                      capture_output=True, timeout=10)
            if answered.returncode == 0:
                break
            time.sleep(0.1)
        assert answered is not None and answered.returncode == 0, answered and answered.stderr.decode()
        assert answered.stdout.decode().startswith("Estado: desconectado")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    assert out == b"" and err == b"", "the log goes to the file, not the console"
    log = state / "kavo.log"
    lines = log.read_text(encoding="utf-8").splitlines()
    assert lines[0].endswith(f"Solvane VPN 0.5.2: visor en http://{ui}/")
    assert lines[-1].endswith("cerrando…")
    assert stat.S_IMODE(log.stat().st_mode) == 0o600


@pytest.mark.parametrize("word", ["start", "stop"])
def test_start_and_stop_without_the_unit_say_so(word):
    if os.geteuid() != 0:
        pytest.skip("without root the command stops at the administrator check")
    if Path("/etc/systemd/system/solvane-vpn.service").exists():
        pytest.skip("Solvane VPN is installed on this machine")
    res = subprocess.run([str(kavo()), word], capture_output=True, timeout=10, stdin=subprocess.DEVNULL)
    assert res.returncode == 1
    assert res.stderr.decode().endswith("error: el servicio Solvane VPN no está instalado\n")


def test_service_under_the_journal_logs_to_standard_error_without_time_stamps(tmp_path):
    state = tmp_path / "estado"
    ui = f"127.0.0.1:{free_port()}"
    err_path = tmp_path / "journal"
    with open(err_path, "wb") as err:
        st = os.fstat(err.fileno())
        env = {**os.environ, "JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"}
        proc = subprocess.Popen([str(kavo()), "service", "-state", str(state), "-ui", ui], env=env,
                                stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and b"visor en" not in err_path.read_bytes():
                time.sleep(0.1)
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    lines = err_path.read_text(encoding="utf-8").splitlines()
    assert lines[0] == f"Solvane VPN 0.5.2: visor en http://{ui}/", lines
    assert lines[-1] == "cerrando…"
    assert not (state / "kavo.log").exists()
