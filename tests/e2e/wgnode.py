"""WireGuard interfaces inside lab namespaces, run by ours (kavo-wg) or by Debian's wireguard-go,
and configured and read with the stock `wg` tool, exactly as a user would."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from netns import Lab, Namespace, Process, binary, wait_until

SOCKET_DIR = Path("/var/run/wireguard")

# How each implementation is started in the foreground; the interface name is appended.
IMPLEMENTATIONS = ("kavo", "wggo")


def command(impl: str) -> list[str]:
    if impl == "kavo":
        return [str(binary("kavo-wg")), "-f"]
    if impl == "wggo":
        return ["wireguard-go", "-f"]
    raise ValueError(impl)


@dataclass
class PeerDump:
    public_key: str
    endpoint: str | None
    allowed_ips: str
    latest_handshake: int
    rx_bytes: int
    tx_bytes: int


class WgNode:
    """One WireGuard interface in a namespace."""

    def __init__(self, lab: Lab, ns: Namespace, impl: str, tunnel_cidr: str, underlay_ip: str,
                 port: int = 51820):
        self.lab = lab
        self.underlay_ip = underlay_ip  # the namespace's own address, where peers reach it
        self.ns = ns
        self.impl = impl
        self.tunnel_cidr = tunnel_cidr
        self.tunnel_ip = tunnel_cidr.split("/")[0]
        self.port = port
        self.ifname = lab.unique("wg")
        self.socket = SOCKET_DIR / f"{self.ifname}.sock"
        self.proc: Process = ns.spawn(*command(impl), self.ifname, log=impl,
                                      env={"LOG_LEVEL": "verbose"})
        wait_until(lambda: self.socket.exists() or not self.proc.alive(), 10,
                   f"the configuration socket of {impl}")
        if not self.proc.alive():
            raise AssertionError(f"{impl} exited {self.proc.popen.returncode}: {self.proc.log()}")
        self.private_key = ns.run("wg", "genkey").stdout.strip()
        self.public_key = ns.run("wg", "pubkey", input=self.private_key + "\n").stdout.strip()

    def wg(self, *args: str, input: str | None = None, check: bool = True):
        return self.ns.run("wg", *args, input=input, check=check)

    def setup(self) -> None:
        """Private key and listen port through `wg set`, then the tunnel address and link up."""
        # The key travels on standard input, never on a command line or in a file.
        self.wg("set", self.ifname, "listen-port", str(self.port), "private-key", "/dev/stdin",
                input=self.private_key + "\n")
        self.ns.add_addr(self.ifname, self.tunnel_cidr)
        self.ns.up(self.ifname)

    @property
    def endpoint(self) -> str:
        return f"{self.underlay_ip}:{self.port}"

    def add_peer(self, other: "WgNode", endpoint: str | None = None, keepalive: int | None = None) -> None:
        args = ["set", self.ifname, "peer", other.public_key, "allowed-ips", f"{other.tunnel_ip}/32"]
        if endpoint:
            args += ["endpoint", endpoint]
        if keepalive:
            args += ["persistent-keepalive", str(keepalive)]
        self.wg(*args)

    def peers(self) -> dict[str, PeerDump]:
        """`wg show IFNAME dump`, by peer public key."""
        lines = self.wg("show", self.ifname, "dump").stdout.splitlines()
        peers = {}
        for line in lines[1:]:
            f = line.split("\t")
            peers[f[0]] = PeerDump(f[0], None if f[2] == "(none)" else f[2], f[3], int(f[4]), int(f[5]), int(f[6]))
        return peers

    def peer(self, other: "WgNode") -> PeerDump:
        return self.peers()[other.public_key]


def pair(lab: Lab, impl_a: str, impl_b: str, mtu: int | None = None):
    """Two namespaces joined by a veth pair (10.200.0.1 and .2), each with a WireGuard interface
    (10.201.0.1 and .2) that knows the other as a peer, without endpoints yet."""
    a_ns, b_ns = lab.namespace("a"), lab.namespace("b")
    lab.link(a_ns, b_ns, ["10.200.0.1/24"], ["10.200.0.2/24"], mtu=mtu)
    a = WgNode(lab, a_ns, impl_a, "10.201.0.1/24", "10.200.0.1")
    b = WgNode(lab, b_ns, impl_b, "10.201.0.2/24", "10.200.0.2")
    for node in (a, b):
        node.setup()
    a.add_peer(b)
    b.add_peer(a)
    return a, b
