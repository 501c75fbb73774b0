"""Our WireGuard device against Debian's wireguard-go, and against itself, in two namespaces joined
by a veth pair; both sides are configured and read with the stock `wg` tool."""

from __future__ import annotations

import time

import pytest

from netns import iperf3, wait_until
from wgnode import WgNode, pair

# Side a always runs ours; side b runs wireguard-go or ours.
PAIRS = [pytest.param(("kavo", "wggo"), id="kavo-wggo"), pytest.param(("kavo", "kavo"), id="kavo-kavo")]


@pytest.fixture(params=PAIRS)
def nodes(request, lab, bin_path):
    bin_path("kavo-wg")  # fail clearly when it is not built
    return pair(lab, *request.param)


@pytest.mark.parametrize("initiator", ["a", "b"])
def test_handshake_from_either_side_then_ping_both_ways(nodes, initiator):
    a, b = nodes
    first, second = (a, b) if initiator == "a" else (b, a)
    # Only the initiator knows where the other is: the responder learns it from the handshake.
    first.add_peer(second, endpoint=second.endpoint)
    first.ns.wait_ping(second.tunnel_ip, timeout=10)
    assert second.peer(first).endpoint == first.endpoint
    assert second.ns.ping(first.tunnel_ip, count=3, timeout=2), "no answer in the other direction"


def test_wg_show_reports_handshake_and_traffic(nodes):
    a, b = nodes
    a.add_peer(b, endpoint=b.endpoint, keepalive=25)
    before = time.time()
    a.ns.wait_ping(b.tunnel_ip, timeout=10)
    assert a.ns.ping(b.tunnel_ip, count=5, timeout=2)

    for me, other in ((a, b), (b, a)):
        if me.impl != "kavo":
            continue
        peer = me.peer(other)
        assert before - 2 <= peer.latest_handshake <= time.time() + 2, peer
        # Six echo requests and replies of 84 bytes, plus the handshake, each way.
        assert peer.rx_bytes >= 6 * 84 and peer.tx_bytes >= 6 * 84, peer
        assert peer.allowed_ips == f"{other.tunnel_ip}/32"
        shown = me.wg("show", me.ifname).stdout
        assert "latest handshake:" in shown and "transfer:" in shown, shown
        conf = me.wg("showconf", me.ifname).stdout
        assert f"PublicKey = {other.public_key}" in conf and f"ListenPort = {me.port}" in conf, conf
        assert f"PrivateKey = {me.private_key}" in conf
        if me is a:
            assert f"Endpoint = {b.endpoint}" in conf and "PersistentKeepalive = 25" in conf, conf


def test_tcp_transfer_both_ways(nodes):
    a, b = nodes
    a.add_peer(b, endpoint=b.endpoint)
    b.add_peer(a, endpoint=a.endpoint)
    a.ns.wait_ping(b.tunnel_ip, timeout=10)
    for reverse in (False, True):
        bps = iperf3(a.ns, b.ns, b.tunnel_ip, seconds=2, reverse=reverse)
        # Even a slow machine moves far more than this over a veth pair; a device that drops or
        # reorders badly stalls TCP well below it.
        assert bps > 20e6, f"{'b to a' if reverse else 'a to b'}: {bps / 1e6:.1f} Mbit/s"


def test_follows_a_peer_that_moves_to_another_address(nodes):
    a, b = nodes
    b.add_peer(a, endpoint=a.endpoint)
    b.ns.wait_ping(a.tunnel_ip, timeout=10)

    # a (ours) moves: its old address goes away and it speaks from a new one, which b must learn
    # from a's authenticated packets alone.
    a.ns.move_addr("eth0", "10.200.0.1/24", "10.200.0.4/24")
    a.underlay_ip = "10.200.0.4"
    a.ns.wait_ping(b.tunnel_ip, timeout=10)
    wait_until(lambda: b.peer(a).endpoint == a.endpoint, 5, "b to learn a's new address")
    assert b.ns.ping(a.tunnel_ip, count=3, timeout=2), "b cannot reach a at its new address"


def test_follows_a_peer_whose_port_changes(nodes):
    a, b = nodes
    a.add_peer(b, endpoint=b.endpoint)
    a.ns.wait_ping(b.tunnel_ip, timeout=10)

    # b rebinds to another port, as behind a NAT that gave it a new mapping; a (ours) must learn it.
    b.port = 51999
    b.wg("set", b.ifname, "listen-port", str(b.port))
    b.ns.wait_ping(a.tunnel_ip, timeout=10)
    wait_until(lambda: a.peer(b).endpoint == b.endpoint, 5, "a to learn b's new port")
    assert a.ns.ping(b.tunnel_ip, count=3, timeout=2), "a cannot reach b at its new port"


def set_mtu(mtu: int, *nodes) -> None:
    for node in nodes:
        node.ns.run("ip", "link", "set", node.ifname, "mtu", str(mtu))


def loopback_pair(lab, impl_a: str, impl_b: str):
    """The layout of the standard conformance test: both devices' sockets in one namespace, on its
    loopback (which carries the largest datagrams whole), and their interfaces moved into two
    others, where the tunnel addresses, pings and transfers are."""
    ns0 = lab.namespace("0")
    a = WgNode(lab, ns0, impl_a, "10.201.0.1/24", "127.0.0.1", port=51820)
    b = WgNode(lab, ns0, impl_b, "10.201.0.2/24", "127.0.0.1", port=51821)
    for node, label in ((a, "1"), (b, "2")):
        node.ns = lab.namespace(label)
        ns0.run("ip", "link", "set", node.ifname, "netns", node.ns.name)
        node.setup()
    return a, b


@pytest.mark.parametrize("impls", [p.values[0] for p in PAIRS], ids=[p.id for p in PAIRS])
def test_tcp_follows_the_link_mtu_raised_and_then_lowered_mid_transfer(lab, bin_path, impls):
    bin_path("kavo-wg")
    a, b = loopback_pair(lab, *impls)
    a.add_peer(b, endpoint=b.endpoint)
    b.add_peer(a, endpoint=a.endpoint)
    a.ns.wait_ping(b.tunnel_ip, timeout=10)
    # The devices were made at 1420; the links are raised under them.
    set_mtu(34736, a, b)
    assert a.ns.ping(b.tunnel_ip, count=1, timeout=2)
    bps = iperf3(a.ns, b.ns, b.tunnel_ip, seconds=2)
    assert bps > 20e6, f"at 34736: {bps / 1e6:.1f} Mbit/s"

    # Lowered under a flow whose segments were 34 KB: the rest of it must still get through.
    srv = b.ns.spawn("iperf3", "-s", "-1", "-B", b.tunnel_ip, log="iperf3-server")
    wait_until(lambda: b.ns.run("ss", "-Hltn", "sport = :5201").stdout.strip(), 5, "iperf3 to listen")
    client = a.ns.spawn("iperf3", "-c", b.tunnel_ip, "-t", "8", log="iperf3-client")
    sent = lambda: a.peer(b).tx_bytes
    mark = wait_until(lambda: sent() > 20e6 and sent(), 10, "the transfer to get going")
    set_mtu(1280, a, b)
    wait_until(lambda: sent() > mark + 20e6, 10, "the transfer to go on at MTU 1280")
    assert client.wait(20) == 0, client.log()
    srv.wait(10)
    assert a.ns.ping(b.tunnel_ip, count=1, timeout=2)


def test_padding_follows_the_mtu_of_an_interface_moved_to_another_namespace(lab, bin_path):
    bin_path("kavo-wg")
    a, b = loopback_pair(lab, "kavo", "kavo")
    a.add_peer(b, endpoint=b.endpoint)
    b.add_peer(a, endpoint=a.endpoint)
    a.ns.wait_ping(b.tunnel_ip, timeout=10)
    # A 1377-byte echo request is padded to 1392 bytes, or to 1380 when that is the MTU: its
    # datagram (32 bytes of WireGuard around it, 8 of UDP) is 1432 or 1420 bytes long.
    ns0 = lab.namespaces[0]
    ns0.nft(f"""table inet pad {{
        counter stale {{}}
        counter cut {{}}
        chain out {{
            type filter hook output priority 0;
            udp sport {a.port} udp length 1432 counter name stale
            udp sport {a.port} udp length 1420 counter name cut
        }}
    }}""")
    set_mtu(34736, a, b)
    set_mtu(1380, a, b)
    # The device hears of the change on a thread of its own: ping until a datagram shows it.
    cut = lambda: a.ns.ping(b.tunnel_ip, timeout=1, size=1349) and ns0.nft_counter("pad", "cut")
    wait_until(cut, 10, "a datagram cut to the new MTU")
    stale, before = ns0.nft_counter("pad", "stale"), ns0.nft_counter("pad", "cut")
    assert a.ns.ping(b.tunnel_ip, count=3, timeout=2, size=1349)
    assert ns0.nft_counter("pad", "stale") == stale and ns0.nft_counter("pad", "cut") == before + 3


@pytest.fixture
def nodes6(nodes):
    return with_ipv6(*nodes)


def with_ipv6(a, b):
    """The veth pair with IPv6 underlay addresses too: fd00:aa::1 on a, fd00:aa::2 on b."""
    for node, addr in ((a, "fd00:aa::1"), (b, "fd00:aa::2")):
        node.ns.add_addr("eth0", f"{addr}/64")
        node.underlay_ip = addr
    return a, b


def endpoint6(node) -> str:
    return f"[{node.underlay_ip}]:{node.port}"


@pytest.mark.parametrize("impls", [p.values[0] for p in PAIRS], ids=[p.id for p in PAIRS])
@pytest.mark.parametrize("layout", ["veth", "loopback"])
def test_ping_and_tcp_over_ipv6_endpoints(lab, bin_path, impls, layout):
    bin_path("kavo-wg")
    if layout == "loopback":
        # Both sockets on [::1], the interfaces in namespaces of their own.
        a, b = loopback_pair(lab, *impls)
        a.underlay_ip = b.underlay_ip = "::1"
        a.add_peer(b)
        b.add_peer(a)
    else:
        a, b = with_ipv6(*pair(lab, *impls))
    a.add_peer(b, endpoint=endpoint6(b))
    a.ns.wait_ping(b.tunnel_ip, timeout=10)
    # b learnt a's IPv6 address from the handshake, and shows it in brackets.
    assert b.peer(a).endpoint == endpoint6(a)
    assert a.peer(b).endpoint == endpoint6(b)
    for reverse in (False, True):
        bps = iperf3(a.ns, b.ns, b.tunnel_ip, seconds=2, reverse=reverse)
        assert bps > 20e6, f"{'b to a' if reverse else 'a to b'}: {bps / 1e6:.1f} Mbit/s"


def test_follows_a_peer_that_moves_to_another_ipv6_address(nodes6):
    a, b = nodes6
    b.add_peer(a, endpoint=endpoint6(a))
    b.ns.wait_ping(a.tunnel_ip, timeout=10)

    a.ns.move_addr("eth0", "fd00:aa::1/64", "fd00:aa::4/64")
    a.underlay_ip = "fd00:aa::4"
    a.ns.wait_ping(b.tunnel_ip, timeout=10)
    wait_until(lambda: b.peer(a).endpoint == endpoint6(a), 5, "b to learn a's new address")
    assert b.ns.ping(a.tunnel_ip, count=3, timeout=2), "b cannot reach a at its new address"


def test_a_pair_that_knows_each_other_by_different_families(nodes6):
    a, b = nodes6
    # a reaches b over IPv6, b reaches a over IPv4; each answers where it last heard from.
    a.add_peer(b, endpoint=endpoint6(b))
    b.add_peer(a, endpoint=f"10.200.0.1:{a.port}")
    a.ns.wait_ping(b.tunnel_ip, timeout=10)
    assert b.ns.ping(a.tunnel_ip, count=3, timeout=2)
    assert a.ns.ping(b.tunnel_ip, count=3, timeout=2)
    bps = iperf3(b.ns, a.ns, a.tunnel_ip, seconds=2)
    assert bps > 20e6, f"b to a: {bps / 1e6:.1f} Mbit/s"
