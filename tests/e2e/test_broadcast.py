"""LAN broadcast across the network: three whole nodes on the lab of test_node.py. A UDP datagram
that one node's application sends to the network's broadcast address, and one it sends to
255.255.255.255 on the node's interface, reach the applications listening on that port on the
other two, with the sender's virtual address as their source, over direct paths and over the
server's relay; each listener's unicast answer comes back. The status counts what went and came."""

from __future__ import annotations

import json

import pytest

from netns import wait_until
from test_node import SERVER_IP, world  # noqa: F401 (fixture)

PORT = 4545
UNDERLAY = "10.99.0.0/24"  # the lab's network, which the server and the nodes share

# Listens on PORT of every address, as a LAN game does, and answers each datagram by unicast;
# prints "<source address> <payload>" for each.
LISTENER = f"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", {PORT}))
print("escuchando", flush=True)
while True:
    data, addr = s.recvfrom(2048)
    print(addr[0], data.decode(), flush=True)
    s.sendto(b"respuesta:" + data, addr)
"""

# argv: the interface, the destination, the payload, the virtual addresses that must answer.
# Sends one broadcast (bound to the interface for 255.255.255.255, as the kernel requires) and
# prints "<source address> <payload>" for every answer until all have answered.
SENDER = """
import socket, sys
ifname, dst, payload, want = sys.argv[1], sys.argv[2], sys.argv[3].encode(), set(sys.argv[4:])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
if dst == "255.255.255.255":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
s.settimeout(1)
for attempt in range(15):
    s.sendto(payload, (dst, %d))
    try:
        while want:
            data, addr = s.recvfrom(2048)
            if addr[0] in want:
                print(addr[0], data.decode(), flush=True)
                want.discard(addr[0])
    except socket.timeout:
        continue
    break
sys.exit(1 if want else 0)
""" % PORT


def no_direct_udp(node) -> None:
    """Only the server's relay carries datagrams between this node and the others on the lab's
    network (what the applications send inside the network is not touched)."""
    others = f"{{ {UNDERLAY} }}"
    node.ns.nft(f"""table inet lab {{
  chain out {{ type filter hook output priority 0; ip daddr {others} ip daddr != {SERVER_IP} meta l4proto udp drop; }}
  chain in {{ type filter hook input priority 0; ip saddr {others} ip saddr != {SERVER_IP} meta l4proto udp drop; }}
}}""")


@pytest.mark.parametrize("path", ["directo", "relay"])
def test_broadcasts_reach_every_other_node_and_their_answers_come_back(world, path):
    nodes = [world.node(name) for name in ("a", "b", "c")]
    if path == "relay":
        for n in nodes:
            no_direct_udp(n)
    nodes[0].start(create=True)
    vips = {}
    for n in nodes:
        if n is not nodes[0]:
            n.start()
        vips[n.name] = n.wait_connected()["ip"]
    prefix_broadcast = "10.77.255.255"  # kavo-coord's networks are 10.77.0.0/16

    def paths_settled(n):
        peers = n.status_json().get("peers", [])
        return len(peers) == 2 and all(p["online"] and p["path"] == path for p in peers)
    for n in nodes:
        wait_until(lambda: paths_settled(n), 30, f"{n.name} to see both others on path {path}", interval=0.3)

    sender, listeners = nodes[0], nodes[1:]
    procs = {n.name: n.ns.spawn("python3", "-u", "-c", LISTENER, log=f"escucha-{n.name}") for n in listeners}
    for p in procs.values():
        p.wait_log("escuchando")

    for dst, payload in ((prefix_broadcast, "subred"), ("255.255.255.255", "limitada")):
        res = sender.ns.run("python3", "-c", SENDER, sender.ifname, dst, payload,
                            *(vips[n.name] for n in listeners), check=False, timeout=30)
        assert res.returncode == 0, f"{dst}: answers {res.stdout!r} {res.stderr}"
        assert sorted(res.stdout.splitlines()) == sorted(f"{vips[n.name]} respuesta:{payload}" for n in listeners)
        for n in listeners:
            procs[n.name].wait_log(rf"(?m)^{vips['a']} {payload}$")

    # Every datagram came from the sender, and none from another listener: nothing was sent on.
    for n in listeners:
        for line in procs[n.name].log().splitlines()[1:]:
            assert line.split()[0] == vips["a"], line

    sent = sender.status_json()
    assert sent["broadcast_sent"] >= 2 and "broadcast_dropped" not in sent, sent
    for n in listeners:
        st = n.status_json()
        assert st["broadcast_received"] >= 2 and "broadcast_sent" not in st, json.dumps(st)
