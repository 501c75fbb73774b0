"""How traffic between whole nodes finds its way: direct paths on one LAN and across two NATs,
the fall back to the server's relay when a direct path is cut, and the HTTPS tunnel when a
network lets no UDP out.

One lab serves the whole file. An "internet" switch joins the coordination server (HTTPS with a
root made for this run, which the nodes trust through OpenSSL's SSL_CERT_FILE) and three home
routers; each router masquerades its LAN behind its WAN address and, like a home router, drops
unsolicited traffic from the WAN to itself. Site 1 holds two nodes of the network "Casa"; sites 2
and 3 hold the nodes of the network "Lejos".

Timings measured along the way are printed at the end of the module (run pytest with -s)."""

from __future__ import annotations

import json
import re
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import netns
from netns import Lab, Namespace, PingStream, Process, binary, make_test_certs, wait_until

SERVER_IP = "203.0.113.1"
API = f"https://{SERVER_IP}:8443"
UDP_PORT = 8081
UI = "127.0.0.1:7781"
PASSWORD = "clave-de-red"
HTTPS_INFO = ("Esta red no deja pasar el UDP: la conexión va por HTTPS (puerto 443). "
              "Funciona, aunque algo más lenta.")

# Seconds, filled in by the tests and printed when the module ends.
FIGURES: dict[str, float] = {}

# The node's path timing, in seconds. A maintenance pass comes every 2 s, but waits behind a
# network map request of the same loop, which may take up to 10 s: the next pass comes within
# 2 + 10 s. A direct path is declared lost on the first pass more than 16 s after its last pong,
# which came at the latest just before the cut: the relay carries the traffic within 16 + 2 + 10 s.
NEXT_PASS = 2 + 10
RELAY_AFTER_A_CUT = 16 + NEXT_PASS


class Site:
    """A home router: WAN 203.0.113.1<n> on the internet switch, LAN 192.168.<n>.0/24 behind NAT.
    It counts the relay forward messages (199 'F', or 'T' in the authenticated form) its LAN sends
    to the server."""

    def __init__(self, lab: Lab, internet: Namespace, switch: str, n: int):
        self.lab = lab
        self.n = n
        self.wan_ip = f"203.0.113.1{n}"
        self.router = lab.namespace(f"r{n}")
        lab.attach(self.router, internet, switch, [f"{self.wan_ip}/24"], node_if="wan")
        lab.bridge(self.router, "lan", [f"192.168.{n}.1/24"])
        self.router.forwarding()
        self.router.nft(f"""table inet site {{
  counter relayed {{ }}
  chain forward {{
    type filter hook forward priority 0;
    ip daddr {SERVER_IP} udp dport {UDP_PORT} @th,64,16 {{ 0xc746, 0xc754 }} counter name "relayed"
  }}
  chain input {{
    type filter hook input priority 0;
    iifname "wan" ct state new drop
  }}
  chain postrouting {{
    type nat hook postrouting priority 100;
    oifname "wan" masquerade
  }}
}}""")
        self.hosts = 0

    def host(self, label: str) -> tuple[Namespace, str]:
        """A new machine on the LAN; returns it and its LAN address."""
        self.hosts += 1
        ip = f"192.168.{self.n}.{self.hosts + 1}"
        ns = self.lab.namespace(label)
        self.lab.attach(ns, self.router, "lan", [f"{ip}/24"])
        ns.add_route("default", via=f"192.168.{self.n}.1")
        return ns, ip

    def relayed(self) -> int:
        return self.router.nft_counter("site", "relayed")


@dataclass
class PathNode:
    ns: Namespace
    name: str
    lan_ip: str
    state: Path
    ifname: str
    env: dict[str, str]
    proc: Process | None = None
    vip: str = ""

    def start(self, network: str, create: bool = False) -> dict:
        """Runs `kavo run` joined to network and waits until it is connected."""
        args = [binary("kavo"), "run", "-state", self.state, "-ui", UI, "-if", self.ifname, "-nobrowser",
                "-server", API, "-name", self.name, "-network", network, "-password", PASSWORD]
        if create:
            args.append("-create")
        self.proc = self.ns.spawn(*args, log=f"kavo-{self.name}", env=self.env)
        status = self.wait_status(lambda s: s.get("state") == "conectado", 20, "to connect")
        self.vip = status["ip"]
        return status

    def status(self) -> dict:
        res = self.ns.run(binary("kavo"), "status", "-json", "-state", self.state, "-ui", UI, check=False)
        return json.loads(res.stdout) if res.returncode == 0 else {}

    def status_text(self) -> str:
        return self.ns.run(binary("kavo"), "status", "-state", self.state, "-ui", UI).stdout

    def wait_status(self, predicate, timeout: float, what: str) -> dict:
        def matching():
            s = self.status()
            return s if s and predicate(s) else None
        return wait_until(matching, timeout, f"{self.name} {what}", interval=0.2)

    def peer(self, status: dict, other: "PathNode") -> dict:
        """other's row in status, or {} while this node does not list it."""
        return next((p for p in status.get("peers", []) if p["name"] == other.name), {})

    def path_to(self, other: "PathNode") -> str | None:
        return self.peer(self.status(), other).get("path")


class World:
    """The internet switch, the server on it and the three sites."""

    def __init__(self, lab: Lab, tmp: Path):
        self.lab = lab
        self.tmp = tmp
        root, cert, key = make_test_certs(tmp / "certs", SERVER_IP)
        self.env = {"SSL_CERT_FILE": str(root)}
        self.internet = lab.namespace("inet")
        switch = lab.bridge(self.internet)
        server_ns = lab.namespace("srv")
        lab.attach(server_ns, self.internet, switch, [f"{SERVER_IP}/24"])
        self.server = server_ns.spawn(binary("kavo-coord"), "-http", f"{SERVER_IP}:8443", "-udp",
                                      f"{SERVER_IP}:{UDP_PORT}", "-tls-cert", cert, "-tls-key", key,
                                      log="kavo-coord")
        self.server.wait_log(r"kavo-coord: API HTTPS", timeout=10)
        self.sites = [Site(lab, self.internet, switch, n) for n in (1, 2, 3)]

    def node(self, site: int, name: str) -> PathNode:
        ns, ip = self.sites[site - 1].host(name)
        return PathNode(ns, name, ip, self.tmp / name, self.lab.unique("kv"), self.env)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    reason = netns.can_run()
    if reason:
        pytest.skip(reason)
    binary("kavo"), binary("kavo-coord")
    tmp = tmp_path_factory.mktemp("paths")
    with Lab(tmp / "logs") as lab:
        yield World(lab, tmp)
    if FIGURES:
        print("\nmeasured: " + ", ".join(f"{k} {v:.3f}" for k, v in FIGURES.items()))


@pytest.fixture(autouse=True)
def _attach_logs(request, world):
    request.node.kavo_lab = world.lab  # a failing test shows the logs of every process


def wait_direct(node: PathNode, other: PathNode, timeout: float = 15) -> str:
    """Waits until node shows a direct path to other and has handed it to its device, which
    happens on the maintenance pass after the status changes; returns the path's endpoint."""
    s = node.wait_status(lambda s: node.peer(s, other).get("path") == "directo", timeout,
                         f"to find a direct path to {other.name}")
    endpoint = node.peer(s, other)["endpoint"]
    node.proc.wait_log(rf"par {other.name} \({re.escape(other.vip)}\): ruta -> {re.escape(endpoint)}\n", NEXT_PASS)
    return endpoint


def block_udp_between(node: PathNode, other_ip: str) -> None:
    node.ns.nft(f"""table inet cut {{
  chain out {{ type filter hook output priority 0; ip daddr {other_ip} meta l4proto udp drop; }}
  chain in {{ type filter hook input priority 0; ip saddr {other_ip} meta l4proto udp drop; }}
}}""")


def unblock(node: PathNode, table: str = "cut") -> None:
    node.ns.run("nft", "delete", "table", "inet", table)


@dataclass
class Casa:
    a: PathNode
    b: PathNode
    cut: bool = True

    def restore_direct(self) -> float:
        """Lifts the cut and returns the seconds until both nodes send to each other directly."""
        if self.cut:
            unblock(self.a)
            self.cut = False
        start = time.monotonic()
        wait_direct(self.a, self.b)
        wait_direct(self.b, self.a)
        return time.monotonic() - start

    def cut_direct(self) -> None:
        block_udp_between(self.a, self.b.lan_ip)
        self.cut = True


@pytest.fixture(scope="module")
def casa(world):
    """Two nodes on site 1's LAN, started with the UDP between them cut, so that they begin on the
    relay whatever their local endpoints say."""
    a, b = world.node(1, "a"), world.node(1, "b")
    block_udp_between(a, b.lan_ip)
    a.start("Casa", create=True)
    b.start("Casa")
    return Casa(a, b)


def assert_no_duplicates(stream: PingStream) -> None:
    dups = [r.seq for r in stream.replies() if r.duplicate]
    assert not dups, f"requests answered twice (DUP!): {dups}"


def test_lan_nodes_move_to_their_local_addresses_while_traffic_flows(world, casa):
    a, b, site = casa.a, casa.b, world.sites[0]
    a.wait_status(lambda s: s["online"] == 1 and a.peer(s, b).get("path") == "relay", 15, "to see b on the relay")
    a.ns.wait_ping(b.vip, timeout=15)
    before = site.relayed()
    FIGURES["rtt relay ms"] = a.ns.ping_rtt(b.vip)
    assert site.relayed() >= before + 20, "the relayed pings did not pass the router as forward messages"

    stream = a.ns.ping_stream(b.vip)
    wait_until(stream.replies, 5, "the first answer of the running ping")
    FIGURES["LAN: unblocked to direct s"] = casa.restore_direct()
    # Some requests go direct before the stream stops; none may be lost on the way.
    seen = len(stream.replies())
    wait_until(lambda: len(stream.replies()) >= seen + 5, 5, "answers over the direct path")
    replies = stream.stop()
    answered = sorted({r.seq for r in replies})
    assert answered == list(range(answered[0], answered[-1] + 1)), f"requests lost while the path changed: {answered}"
    assert_no_duplicates(stream)

    sa, sb = a.status(), b.status()
    to_b, to_a = a.peer(sa, b), b.peer(sb, a)
    # Hairpinning through the router is not possible, so only the local endpoints can be the path.
    assert to_b["endpoint"].rsplit(":", 1)[0] == b.lan_ip and to_a["endpoint"].rsplit(":", 1)[0] == a.lan_ip
    assert isinstance(to_b["rtt_ms"], int) and 0 <= to_b["rtt_ms"] < 1000, to_b
    assert to_b["rx_bytes"] > 0 and to_b["tx_bytes"] > 0 and abs(to_b["last_handshake"] - time.time()) < 60, to_b
    assert sa["transport"] == "udp" and sa["public_ep"].startswith(site.wan_ip + ":"), sa
    assert f"  {b.vip:<15} {'b':<24} en línea · directo\n" in a.status_text()

    before = site.relayed()
    FIGURES["rtt direct LAN ms"] = a.ns.ping_rtt(b.vip, count=20)
    assert site.relayed() == before, "traffic still went through the relay on a direct path"


def test_cut_direct_path_goes_back_to_the_relay_without_duplicates(world, casa):
    a, b, site = casa.a, casa.b, world.sites[0]
    casa.restore_direct()
    stream = a.ns.ping_stream(b.vip)
    wait_until(stream.replies, 5, "the first answer of the running ping")
    casa.cut_direct()
    cut_at = time.time()
    relayed_at_cut = site.relayed()

    back = wait_until(lambda: stream.first_reply_after(cut_at), RELAY_AFTER_A_CUT, "an answer through the relay")
    FIGURES["cut to relay s"] = back.at - cut_at
    assert back.at - cut_at < RELAY_AFTER_A_CUT, f"the relay took {back.at - cut_at:.1f} s to carry the traffic"
    # The first of the two nodes to give the direct path up is enough to carry the answers: its
    # relayed packets move the other's WireGuard endpoint to the relay too. a's own pass, timed
    # from its own last pong, may come seconds later; the stream runs across it as well.
    left = max(0.0, cut_at + RELAY_AFTER_A_CUT - time.time())
    sa = a.wait_status(lambda s: a.peer(s, b).get("path") == "relay", left, "to put b back on the relay")
    switched_at = time.time()
    wait_until(lambda: len([r for r in stream.replies() if r.at > switched_at]) >= 5, 5, "more relayed answers")
    stream.stop()
    assert_no_duplicates(stream)
    assert site.relayed() > relayed_at_cut

    to_b = a.peer(sa, b)
    assert (to_b["path"], to_b.get("endpoint"), to_b["rtt_ms"]) == ("relay", None, 0), to_b
    a.proc.wait_log(f"par {b.name}: ruta directa perdida, se usa relay", 5)
    assert a.ns.ping(b.vip, count=3, timeout=2)


@pytest.fixture(scope="module")
def lejos(world):
    """One node behind site 2's NAT and one behind site 3's, in the network "Lejos"."""
    c, d = world.node(2, "c"), world.node(3, "d")
    c.start("Lejos", create=True)
    joined_at = time.monotonic()
    d.start("Lejos")
    return c, d, joined_at


def test_nodes_behind_their_own_nat_meet_on_their_public_addresses(world, lejos):
    c, d, joined_at = lejos

    wait_direct(c, d, timeout=30)
    wait_direct(d, c)
    c.ns.wait_ping(d.vip)
    FIGURES["NAT: join to first direct ping s"] = time.monotonic() - joined_at

    sc, sd = c.status(), d.status()
    assert sc["public_ep"].startswith(world.sites[1].wan_ip + ":") and sd["public_ep"].startswith(
        world.sites[2].wan_ip + ":"), (sc, sd)
    # Each reaches the other at the address the server saw: the NAT mapping both punched.
    assert c.peer(sc, d)["endpoint"] == sd["public_ep"] and d.peer(sd, c)["endpoint"] == sc["public_ep"]

    before = [s.relayed() for s in world.sites[1:]]
    FIGURES["rtt direct NAT ms"] = c.ns.ping_rtt(d.vip, count=20)
    assert [s.relayed() for s in world.sites[1:]] == before, "traffic still went through the relay"


def test_node_whose_network_drops_udp_uses_the_https_tunnel_and_returns_to_udp(world, lejos):
    c, d, _ = lejos
    site = world.sites[2]
    e = world.node(3, "e")
    # Site 3's router lets no UDP of e's out; e's LAN, where d is, still carries it.
    site.router.nft(f"""table inet noudp {{
  chain forward {{ type filter hook forward priority -10; ip saddr {e.lan_ip} oifname "wan" meta l4proto udp drop; }}
}}""")
    # And no UDP between e and c at all, so that c stays on the relay once UDP is back.
    block_udp_between(e, world.sites[1].wan_ip)
    e.start("Lejos")
    connected_at = time.monotonic()
    s = e.wait_status(lambda s: s.get("transport") == "https", 20, "to fall back to HTTPS")
    FIGURES["UDP blocked: connect to HTTPS s"] = time.monotonic() - connected_at
    assert s["info"] == HTTPS_INFO and "warning" not in s, s

    # c is reached through the tunnel only; d, on the same LAN, directly beside it.
    e.ns.wait_ping(c.vip, timeout=10)
    FIGURES["rtt tunnel ms"] = e.ns.ping_rtt(c.vip)
    assert e.path_to(c) == "relay"
    assert wait_direct(e, d).rsplit(":", 1)[0] == d.lan_ip
    e.ns.wait_ping(d.vip)

    stream = e.ns.ping_stream(c.vip)
    wait_until(stream.replies, 5, "the first answer of the running ping")
    site.router.run("nft", "delete", "table", "inet", "noudp")
    opened_at = time.monotonic()
    s = e.wait_status(lambda s: s.get("transport") == "udp", 45, "to return to UDP")
    reopened = time.monotonic() - opened_at
    FIGURES["UDP back: tunnel closed after s"] = reopened
    assert 30 < reopened < 40, f"the tunnel closed {reopened:.1f} s after UDP came back"
    assert "info" not in s and "warning" not in s, s
    log = e.proc.log()
    assert "el UDP funciona de nuevo: se cierra el respaldo HTTPS" in log
    assert "respaldo HTTPS: " not in log, "closing the tunnel was recorded as a failure"

    # The relayed traffic that the tunnel carried moves to UDP without a gap or a duplicate.
    assert e.path_to(c) == "relay"
    seen = len(stream.replies())
    wait_until(lambda: len(stream.replies()) >= seen + 10, 5, "answers after the tunnel closed")
    answered = sorted({r.seq for r in stream.stop()})
    assert answered == list(range(answered[0], answered[-1] + 1)), f"requests lost when the tunnel closed: {answered}"
    assert_no_duplicates(stream)


def test_node_that_does_not_trust_the_servers_root_cannot_join(world):
    x = world.node(1, "x")
    res = x.ns.run(binary("kavo"), "run", "-state", x.state, "-ui", UI, "-if", x.ifname, "-nobrowser",
                   "-server", API, "-network", "Casa", "-password", PASSWORD, check=False, timeout=30)
    assert res.returncode == 1, res.stderr
    assert "error: alta en la red: no se puede contactar con el servidor: " in res.stderr, res.stderr
    assert "certificado firmado por una autoridad desconocida" in res.stderr, res.stderr
