"""The node's token never crosses the network in the clear: against a kavo-coord that offers the
authenticated relay form, every registration and relayed datagram names the node by its id and a
MAC, and a capture at the server's side holds no datagram with the token's bytes; against a server
that does not offer it (the test switch -no-relay-auth), the node speaks the token form as before.

Lab: the switch, the server and two nodes of test_node.py, with no UDP between the nodes, so that
every datagram between them goes through the server's relay."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

from netns import Lab, binary, wait_until
from test_node import SERVER_IP, Node, block_direct_udp

# Prints every UDP payload seen on the namespace's links, one hex line each, both directions.
CAPTURE = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
out = open(sys.argv[1], "w", buffering=1)
print("capturando", flush=True)
while True:
    frame = s.recv(65535)
    if frame[12:14] != b"\x08\x00" or frame[14 + 9] != 17:
        continue
    ihl = (frame[14] & 15) * 4
    out.write(frame[14 + ihl + 8:].hex() + "\n")
"""


class World:
    def __init__(self, lab: Lab, tmp: Path, *server_args: str):
        self.lab, self.tmp = lab, tmp
        self.switch = lab.namespace("sw")
        self.bridge = lab.bridge(self.switch)
        self.server_ns = lab.namespace("srv")
        lab.attach(self.server_ns, self.switch, self.bridge, [f"{SERVER_IP}/24"])
        self.captured = tmp / "captured.hex"
        capture = self.server_ns.spawn(sys.executable, "-c", CAPTURE, self.captured, log="capture")
        capture.wait_log("capturando")
        self.server = self.server_ns.spawn(binary("kavo-coord"), "-http", f"{SERVER_IP}:8080", "-udp",
                                           f"{SERVER_IP}:8081", *server_args, log="kavo-coord")
        self.server.wait_log(r"kavo-coord: API HTTP", timeout=10)
        self.nodes: list[Node] = []

    def node(self, name: str) -> Node:
        ns = self.lab.namespace(name)
        ip = f"10.99.0.{len(self.nodes) + 2}"
        self.lab.attach(ns, self.switch, self.bridge, [f"{ip}/24"])
        node = Node(self.lab, ns, name, self.tmp / name, self.lab.unique("kv"), ip)
        self.nodes.append(node)
        return node

    def relayed_pings(self) -> list[bytes]:
        """Two nodes that reach each other only through the relay ping each other; returns their
        tokens."""
        a, b = self.node("a"), self.node("b")
        block_direct_udp(a, b.underlay_ip)
        block_direct_udp(b, a.underlay_ip)
        a.start(create=True)
        sa = a.wait_connected()
        b.start()
        sb = b.wait_connected()
        a.ns.wait_ping(sb["ip"], timeout=20)
        assert b.ns.ping(sa["ip"], count=3, timeout=2), "no answer from a to b's ping"
        return [bytes.fromhex(json.loads((n.state / "config.json").read_text())["token"]) for n in (a, b)]

    def datagrams(self) -> list[bytes]:
        return [bytes.fromhex(line) for line in self.captured.read_text().split()]


def kinds(datagrams: list[bytes]) -> dict[str, int]:
    """How many control messages of each kind the capture holds."""
    seen: dict[str, int] = {}
    for d in datagrams:
        if len(d) >= 2 and d[0] == 199:
            seen[chr(d[1])] = seen.get(chr(d[1]), 0) + 1
    return seen


def wait_kinds(world: World, **least: int) -> dict[str, int]:
    """Waits until the capture holds at least so many control messages of each kind named."""
    def enough():
        seen = kinds(world.datagrams())
        return seen if all(seen.get(kind, 0) >= n for kind, n in least.items()) else None
    return wait_until(enough, 10, f"{least} in the capture")


def carrying(datagrams: list[bytes], tokens: list[bytes]) -> list[bytes]:
    secrets = list(tokens) + [t.hex().encode() for t in tokens]
    return [d for d in datagrams if any(s in d for s in secrets)]


@pytest.fixture
def need_binaries(bin_path):
    bin_path("kavo")
    bin_path("kavo-coord")


def test_no_datagram_carries_the_token_where_the_server_offers_the_authenticated_form(
        lab, tmp_path, need_binaries):
    world = World(lab, tmp_path)
    tokens = world.relayed_pings()
    seen = wait_kinds(world, T=6, S=2)
    assert "F" not in seen and "R" not in seen, seen
    assert carrying(world.datagrams(), tokens) == []


def test_a_server_that_does_not_offer_it_gets_the_token_form_as_before(lab, tmp_path, need_binaries):
    world = World(lab, tmp_path, "-no-relay-auth")
    tokens = world.relayed_pings()
    seen = wait_kinds(world, F=6, R=2)
    assert "T" not in seen and "S" not in seen, seen
    # The capture sees what an eavesdropper would: the very thing the authenticated form avoids.
    assert carrying(world.datagrams(), tokens), "the capture missed the token form's datagrams"
