"""A node in a network of 5,000 members: it connects, reaches a real peer directly, and while
nothing changes its map costs it next to nothing (the server answers 304 to the version it has).

Lab: a switch namespace with the server (10.99.0.1, plain HTTP) and two nodes; the other 4,998
members are written straight into the server's database and never register."""

from __future__ import annotations

import base64
import json
import os
import re
import sqlite3
import time
from pathlib import Path

from netns import Lab, Namespace, binary, wait_until

SERVER_IP = "10.99.0.1"
API = f"http://{SERVER_IP}:8080"
UI = "127.0.0.1:7781"
NETWORK, PASSWORD = "Grande", "clave-de-red"
MEMBERS = 5000
IDLE_SECONDS = 30


def add_members(state: Path, count: int) -> None:
    """Adds `count` members that never register to the one network of the server's database."""
    db = sqlite3.connect(state)
    with db:
        network, = db.execute("SELECT key FROM networks").fetchone()
        used = {h for h, in db.execute("SELECT host FROM nodes")}
        hosts = [h for h in range(1, count + len(used) + 1) if h not in used][:count]
        next_id, = db.execute("SELECT value FROM counters WHERE name = 'next_id'").fetchone()
        now = int(time.time())
        for i, host in enumerate(hosts):
            db.execute("INSERT INTO nodes VALUES (?, ?, ?, ?, ?, ?, ?, '', ?, 0)",
                       (next_id + i, network, host, f"miembro-{next_id + i}", "windows",
                        base64.b64encode(os.urandom(32)).decode(), os.urandom(32).hex(), now))
        db.execute("UPDATE counters SET value = ? WHERE name = 'next_id'", (next_id + count,))
    db.close()


class Node:
    def __init__(self, ns: Namespace, state: Path, name: str):
        self.ns, self.state, self.name = ns, state, name
        self.proc = None

    def start(self, *, join: bool = True, create: bool = False) -> None:
        args = [binary("kavo"), "run", "-state", self.state, "-ui", UI, "-if", "kv0", "-nobrowser",
                "-server", API, "-name", self.name]
        if join:
            args += ["-network", NETWORK, "-password", PASSWORD] + (["-create"] if create else [])
        self.proc = self.ns.spawn(*args, log=f"kavo-{self.name}")

    def status(self) -> dict:
        res = self.ns.run(binary("kavo"), "status", "-json", "-state", self.state, "-ui", UI, check=False)
        try:
            return json.loads(res.stdout) if res.returncode == 0 else {}
        except json.JSONDecodeError:
            return {}

    def wait(self, pred, timeout: float, what: str) -> dict:
        return wait_until(lambda: (s := self.status()) and pred(s) and s, timeout, what)

    def token(self) -> str:
        return json.loads((self.state / "config.json").read_text())["token"]


def received_from_server(ns: Namespace) -> int:
    out = ns.run("nft", "list", "counter", "inet", "mapbytes", "fromserver").stdout
    return int(re.search(r"bytes (\d+)", out).group(1))


def test_a_node_of_a_full_network_gets_the_map_only_when_it_changes(lab: Lab, tmp_path, bin_path):
    bin_path("kavo")
    coord_bin = bin_path("kavo-coord")
    switch = lab.namespace("sw")
    bridge = lab.bridge(switch)
    srv = lab.namespace("srv")
    lab.attach(srv, switch, bridge, [f"{SERVER_IP}/24"])
    state = tmp_path / "coord.db"
    server_args = [coord_bin, "-http", f"{SERVER_IP}:8080", "-udp", f"{SERVER_IP}:8081", "-state", state]

    def start_server():
        proc = srv.spawn(*server_args, log="kavo-coord")
        proc.wait_log(r"kavo-coord: API HTTP", timeout=10)
        return proc

    nodes = []
    for i, name in enumerate(("a", "b")):
        ns = lab.namespace(name)
        lab.attach(ns, switch, bridge, [f"10.99.0.{i + 2}/24"])
        nodes.append(Node(ns, tmp_path / name, name))
    a, b = nodes

    server = start_server()
    a.start(create=True)
    a.wait(lambda s: s.get("state") == "conectado", 30, "a to create the network")
    a.proc.stop()
    server.stop()
    add_members(state, MEMBERS - 2)
    start_server()

    a.start(join=False)
    a.wait(lambda s: s.get("state") == "conectado" and len(s.get("peers") or []) == MEMBERS - 2, 60,
           "a to connect with every member")
    b.start()
    sb = b.wait(lambda s: s.get("state") == "conectado", 30, "b to join")
    a.wait(lambda s: any(p["name"] == "b" and p["path"] == "directo" for p in s.get("peers") or []), 30,
           "a to reach b directly")
    a.ns.wait_ping(sb["ip"], timeout=20)

    def settled() -> bool:
        """Both nodes show online with the endpoints they report: nothing changes the map now."""
        text = a.ns.run("curl", "-s", "-H", f"Authorization: Bearer {a.token()}", f"{API}/api/netmap").stdout
        m = json.loads(text)
        peer_b = next(p for p in m["peers"] if p["name"] == "b")
        return all(n["online"] and n.get("local_eps") for n in (m["self"], peer_b)) and len(text)

    map_bytes = wait_until(settled, 20, "the map to settle")
    assert map_bytes > 500_000, f"the map of {MEMBERS} members is only {map_bytes} bytes"
    time.sleep(4)  # one poll period: the node holds the settled map's version

    a.ns.nft(f"""table inet mapbytes {{
  counter fromserver {{ }}
  chain in {{ type filter hook input priority 0; ip saddr {SERVER_IP} tcp sport 8080 counter name fromserver; }}
}}""")
    time.sleep(IDLE_SECONDS)  # the window measured, not a wait for a condition
    received = received_from_server(a.ns)
    assert received <= map_bytes / 5, (
        f"{received} bytes from the server in {IDLE_SECONDS} s idle; one map is {map_bytes}")
    assert a.status().get("state") == "conectado"
    assert a.proc.alive()
