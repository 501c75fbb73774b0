"""kavo-coord as a process under stress: killed with SIGKILL in the middle of a burst of joins, every
join it had answered must still hold after a restart on the same state; and under a low limit on
open files, a crowd of idle connections far beyond the limit must not hold up a join.

Runs the server on the host's loopback addresses only; no namespace is needed."""

from __future__ import annotations

import base64
import http.client
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

from netns import wait_until

WORKERS = 8
# The server is killed once this many joins of the burst are answered, while the workers still
# send more: each join checks its password with bcrypt, which a loaded machine makes slow.
ANSWERED_BEFORE_THE_KILL = 3 * WORKERS


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Coord:
    def __init__(self, binary: Path, state: Path, open_files: int | None = None):
        self.binary, self.state, self.open_files = binary, state, open_files
        self.port, self.udp = free_port(), free_port()
        self.proc: subprocess.Popen | None = None
        self.banner = ""

    def start(self) -> None:
        def limit_files() -> None:
            if self.open_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.open_files, self.open_files))

        self.proc = subprocess.Popen(
            [str(self.binary), "-http", f"127.0.0.1:{self.port}", "-udp", f"127.0.0.1:{self.udp}",
             "-state", str(self.state)], stderr=subprocess.PIPE, text=True, preexec_fn=limit_files)
        self.banner = self.proc.stderr.readline()
        assert "kavo-coord: API" in self.banner, self.banner
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    def call(self, method: str, path: str, body: dict | None = None, token: str = "",
             source: str = "127.0.0.1", timeout: float = 30) -> tuple[int, dict]:
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        data = json.dumps(body).encode() if body is not None else None
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=(source, 0))
        try:
            conn.request(method, path, body=data, headers=headers)
            r = conn.getresponse()
            return r.status, json.loads(r.read() or b"{}")
        finally:
            conn.close()

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def join_body(create: bool, n: int) -> dict:
    return {"network": "Ráfaga", "password": "secreto", "create": create,
            "pubkey": base64.b64encode(os.urandom(32)).decode(), "name": f"nodo-{n}", "os": "linux"}


def test_a_killed_server_loses_no_answered_join(bin_path, tmp_path):
    coord = Coord(bin_path("kavo-coord"), tmp_path / "state")
    coord.start()
    try:
        status, first = coord.call("POST", "/api/join", join_body(True, 0))
        assert status == 200, first
        answered: list[dict] = [first]
        lock = threading.Lock()
        stop = threading.Event()

        def burst(worker: int) -> None:
            n = 0
            while not stop.is_set():
                n += 1
                try:
                    status, answer = coord.call("POST", "/api/join", join_body(False, worker * 10000 + n))
                except (OSError, http.client.HTTPException, json.JSONDecodeError):
                    return  # the server died under this request: it was never answered
                if status == 200:
                    with lock:
                        answered.append(answer)

        threads = [threading.Thread(target=burst, args=(w,)) for w in range(WORKERS)]
        def enough_answered() -> bool:
            with lock:
                return len(answered) >= ANSWERED_BEFORE_THE_KILL

        for t in threads:
            t.start()
        wait_until(enough_answered, 120, f"{ANSWERED_BEFORE_THE_KILL} answered joins", interval=0.01)
        coord.proc.send_signal(signal.SIGKILL)
        coord.proc.wait(10)
        stop.set()
        for t in threads:
            t.join(30)

        coord.start()
        for a in answered:
            status, netmap = coord.call("GET", "/api/netmap", token=a["token"])
            assert status == 200, (a["node_id"], netmap)
            assert netmap["self"]["id"] == a["node_id"] and netmap["self"]["ip"] == a["ip"]
        ids = {p["id"] for p in netmap["peers"]} | {netmap["self"]["id"]}
        assert {a["node_id"] for a in answered} <= ids
        assert len({a["ip"] for a in answered}) == len(answered), "an address was handed out twice"
    finally:
        coord.stop()


# Opens N idle connections to a port and holds them until killed; prints "ready" once they are open.
CROWD = """
import resource, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(n):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
        held.append(s)
    except OSError:
        s.close()
print("ready", len(held), flush=True)
time.sleep(600)
"""


def test_idle_connections_beyond_the_file_limit_do_not_hold_up_a_join(bin_path, tmp_path):
    coord = Coord(bin_path("kavo-coord"), tmp_path / "state", open_files=512)
    coord.start()
    crowd = None
    try:
        # The cap comes from the limit on open files less a reserve, not from the default of 20000.
        assert "hasta 384 conexiones a la vez (límite de ficheros abiertos: 512)" in coord.banner, coord.banner
        status, first = coord.call("POST", "/api/join", join_body(True, 0))
        assert status == 200, first

        crowd = subprocess.Popen([sys.executable, "-c", CROWD, str(coord.port), "3000"], stdout=subprocess.PIPE,
                                 text=True)
        ready = crowd.stdout.readline().split()
        assert ready[0] == "ready" and int(ready[1]) > 2000, ready

        for what, call in [
            ("join", lambda: coord.call("POST", "/api/join", join_body(False, 1), source="127.0.0.2", timeout=3)),
            ("map", lambda: coord.call("GET", "/api/netmap", token=first["token"], source="127.0.0.2", timeout=3)),
        ]:
            began = time.monotonic()
            status, answer = call()
            took = time.monotonic() - began
            assert status == 200, (what, answer)
            assert took < 3, (what, took)
        assert coord.proc.poll() is None
    finally:
        if crowd:
            crowd.kill()
            crowd.wait(10)
        coord.stop()
