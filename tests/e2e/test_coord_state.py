"""kavo-coord's database against a hard crash: the server is killed with SIGKILL in the middle of a
burst of joins, and every join it had answered must still hold after a restart on the same state.

Runs the server on the host's loopback address only; no namespace is needed."""

from __future__ import annotations

import base64
import json
import os
import signal
import socket
import subprocess
import threading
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
    def __init__(self, binary: Path, state: Path):
        self.binary, self.state = binary, state
        self.port, self.udp = free_port(), free_port()
        self.proc: subprocess.Popen | None = None

    def start(self) -> None:
        self.proc = subprocess.Popen(
            [str(self.binary), "-http", f"127.0.0.1:{self.port}", "-udp", f"127.0.0.1:{self.udp}",
             "-state", str(self.state)], stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        assert "kavo-coord: API" in line, line
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    def call(self, method: str, path: str, body: dict | None = None, token: str = "") -> tuple[int, dict]:
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, headers=headers,
                                     method=method)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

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
                except (OSError, urllib.error.URLError, json.JSONDecodeError):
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
