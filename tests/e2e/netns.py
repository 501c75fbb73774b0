"""Network-namespace labs for the end-to-end tests.

A Lab owns everything one test creates: namespaces, the links between them, the processes it
starts inside them and their logs. Closing the lab stops every process and deletes every
namespace, which also deletes the links and TUN devices inside them, so a failing test leaves
nothing behind. Names carry the pid of the test run, so concurrent runs do not collide and a
later run can remove what a killed run left.

Everything here is general on purpose: a test builds routers with NAT (Namespace.nft and
Namespace.forwarding), several nodes on a bridge (Lab.bridge and Lab.attach), or blocked UDP
(Namespace.nft with a drop rule) from the same pieces.
"""

from __future__ import annotations

import itertools
import json
import os
import re
import shlex
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Sequence

# Every namespace of a test run is called kvt<pid>-<n>-<label>.
_PREFIX = "kvt"
_NAME_RE = re.compile(rf"^{_PREFIX}(\d+)-")
_IFNAMSIZ = 15

REPO = Path(__file__).resolve().parents[2]

# Where each binary lands inside the Linux build folder.
_BINARIES = {
    "kavo": "src/cmd/kavo/kavo",
    "kavo-wg": "tools/kavo-wg/kavo-wg",
    "kavo-coord": "src/cmd/kavo-coord/kavo-coord",
}


class LabError(Exception):
    pass


def linux_build_dir() -> Path:
    """The Linux build folder: $KAVO_LINUX_BUILD if set, else $KAVO_BUILD/linux, else build/linux."""
    if os.environ.get("KAVO_LINUX_BUILD"):
        return Path(os.environ["KAVO_LINUX_BUILD"])
    root = Path(os.environ.get("KAVO_BUILD", REPO / "build"))
    return root / "linux"


def windows_build_dir() -> Path:
    """The Windows build folder: $KAVO_WINDOWS_BUILD if set, else $KAVO_BUILD/windows, else
    build/windows."""
    if os.environ.get("KAVO_WINDOWS_BUILD"):
        return Path(os.environ["KAVO_WINDOWS_BUILD"])
    root = Path(os.environ.get("KAVO_BUILD", REPO / "build"))
    return root / "windows"


def wine_path(path: Path | str) -> str:
    """A Linux path as a program under Wine names it: on drive Z:, which is the root folder."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def binary(name: str) -> Path:
    """The path of one of the project's binaries in the Linux build; $KAVO_BIN_<NAME> overrides it
    (for example KAVO_BIN_KAVO_WG=/path/to/kavo-wg)."""
    override = os.environ.get("KAVO_BIN_" + name.upper().replace("-", "_"))
    path = Path(override) if override else linux_build_dir() / _BINARIES.get(name, name)
    if not (path.is_file() and os.access(path, os.X_OK)):
        raise LabError(f"{name} is not built: {path} does not exist (set KAVO_BUILD or KAVO_LINUX_BUILD)")
    return path


def can_run() -> str | None:
    """None when this process can build labs, else the reason it cannot."""
    if os.geteuid() != 0:
        return "network-namespace tests need root"
    if not Path("/dev/net/tun").exists():
        return "no /dev/net/tun on this machine"
    return None


def _run(cmd: Sequence[str], *, check: bool = True, timeout: float = 30,
         input: str | None = None) -> subprocess.CompletedProcess:
    # Without input, standard input is nothing: never the terminal the tests were started from.
    stdin = subprocess.DEVNULL if input is None else None
    res = subprocess.run(list(cmd), capture_output=True, text=True, timeout=timeout, input=input, stdin=stdin)
    if check and res.returncode != 0:
        raise LabError(f"{shlex.join(cmd)} exited {res.returncode}: {res.stderr.strip() or res.stdout.strip()}")
    return res


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _namespaces() -> list[str]:
    out = _run(["ip", "netns", "list"], check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _delete_namespace(name: str) -> None:
    # Deleting a namespace does not end the processes inside it: end them first, or a daemon
    # would keep the namespace (and its TUN device) alive.
    pids = _run(["ip", "netns", "pids", name], check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    _run(["ip", "netns", "delete", name], check=False)


def remove_stale_namespaces() -> None:
    """Deletes the namespaces of earlier test runs whose process is gone."""
    for name in _namespaces():
        m = _NAME_RE.match(name)
        if m and int(m.group(1)) != os.getpid() and not _pid_alive(int(m.group(1))):
            _delete_namespace(name)


def wait_until(predicate: Callable[[], object], timeout: float, what: str, interval: float = 0.05):
    """Polls predicate until it returns a true value, and returns that value; raises after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise LabError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


class Process:
    """A process started inside a namespace; its standard output and error go to one log file."""

    def __init__(self, name: str, popen: subprocess.Popen, log_path: Path):
        self.name = name
        self.popen = popen
        self.log_path = log_path

    @property
    def pid(self) -> int:
        return self.popen.pid

    def alive(self) -> bool:
        return self.popen.poll() is None

    def log(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def wait_log(self, pattern: str, timeout: float = 10) -> re.Match:
        rx = re.compile(pattern)
        return wait_until(lambda: rx.search(self.log()), timeout, f"{pattern!r} in the log of {self.name}")

    def wait(self, timeout: float = 10) -> int:
        return self.popen.wait(timeout=timeout)

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 5) -> int:
        """Sends sig and waits for the exit; kills after timeout. Returns the exit status."""
        if self.alive():
            self.popen.send_signal(sig)
            try:
                self.popen.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        return self.popen.returncode


class Namespace:
    def __init__(self, lab: "Lab", name: str, label: str):
        self.lab = lab
        self.name = name
        self.label = label

    def __repr__(self) -> str:
        return f"Namespace({self.label})"

    def argv(self, cmd: Sequence[str | os.PathLike]) -> list[str]:
        return ["ip", "netns", "exec", self.name, *map(str, cmd)]

    def run(self, *cmd: str | os.PathLike, check: bool = True, timeout: float = 30,
            input: str | None = None) -> subprocess.CompletedProcess:
        """Runs a command inside the namespace and waits for it; raises on failure when check."""
        return _run(self.argv(cmd), check=check, timeout=timeout, input=input)

    def spawn(self, *cmd: str | os.PathLike, log: str | None = None,
              env: dict[str, str] | None = None) -> Process:
        """Starts a long-running command; the lab stops it when the test ends."""
        return self.lab._spawn(self, [str(c) for c in cmd], log or Path(str(cmd[0])).name, env)

    # Links and addresses.
    def up(self, ifname: str) -> None:
        self.run("ip", "link", "set", ifname, "up")

    def add_addr(self, ifname: str, cidr: str) -> None:
        self.run("ip", "addr", "add", cidr, "dev", ifname, *(["nodad"] if ":" in cidr else []))

    def del_addr(self, ifname: str, cidr: str) -> None:
        self.run("ip", "addr", "del", cidr, "dev", ifname)

    def add_route(self, dest: str, *, via: str | None = None, dev: str | None = None) -> None:
        cmd = ["ip", "-6" if ":" in dest or (via and ":" in via) else "-4", "route", "replace", dest]
        if via:
            cmd += ["via", via]
        if dev:
            cmd += ["dev", dev]
        self.run(*cmd)

    def sysctl(self, **settings: str | int) -> None:
        """Sets kernel parameters of this namespace: sysctl(net__ipv4__ip_forward=1) sets
        net.ipv4.ip_forward (double underscores stand for dots)."""
        self.run("sysctl", "-q", "-w", *(f"{k.replace('__', '.')}={v}" for k, v in settings.items()))

    def forwarding(self, on: bool = True) -> None:
        """Lets the namespace route between its links (a router)."""
        v = int(on)
        self.sysctl(net__ipv4__ip_forward=v, net__ipv6__conf__all__forwarding=v)

    def move_addr(self, ifname: str, old_cidr: str, new_cidr: str) -> None:
        """Replaces an address by another, as a host does that moves to a new network address.
        The new one is added first, and kept when the old one goes although it is a secondary
        address of the same subnet (the kernel would otherwise delete it along with the primary)."""
        self.sysctl(**{f"net__ipv4__conf__{ifname}__promote_secondaries": 1})
        self.add_addr(ifname, new_cidr)
        self.del_addr(ifname, old_cidr)

    def nft(self, ruleset: str) -> None:
        """Loads an nftables ruleset (NAT, filters) into the namespace."""
        self.run("nft", "-f", "-", input=ruleset)

    def pids(self) -> list[int]:
        """The processes running inside the namespace (daemons included)."""
        return [int(p) for p in _run(["ip", "netns", "pids", self.name], check=False).stdout.split()]

    def link_exists(self, ifname: str) -> bool:
        return self.run("ip", "link", "show", ifname, check=False).returncode == 0

    # Probes.
    def ping(self, addr: str, count: int = 1, timeout: float = 1, size: int | None = None) -> bool:
        """Whether count echo requests (of `size` bytes of data, ping's default 56 if None) were answered."""
        res = self.run("ping", "-n", "-q", "-c", str(count), "-W", f"{timeout:g}",
                       *(["-s", str(size)] if size else []), addr, check=False, timeout=count * timeout + 10)
        return res.returncode == 0

    def wait_ping(self, addr: str, timeout: float = 10) -> None:
        wait_until(lambda: self.ping(addr, timeout=0.5), timeout, f"ping {addr} from {self.label}")

    def ping_rtt(self, addr: str, count: int = 10, interval: float = 0.2) -> float:
        """The average round-trip time in milliseconds of count pings; raises when any is lost."""
        res = self.run("ping", "-n", "-q", "-c", str(count), "-i", f"{interval:g}", "-W", "2", addr,
                       check=False, timeout=count * (interval + 2) + 10)
        m = re.search(r"(\d+) received.*?rtt min/avg/max/mdev = [\d.]+/([\d.]+)/", res.stdout, re.S)
        if res.returncode != 0 or not m or int(m.group(1)) != count:
            raise LabError(f"ping {addr} from {self.label} lost packets: {res.stdout.strip()}")
        return float(m.group(2))

    def ping_stream(self, addr: str, interval: float = 0.2) -> "PingStream":
        """A ping that runs in the background until stopped; see PingStream."""
        proc = self.spawn("ping", "-n", "-D", "-O", "-i", f"{interval:g}", "-W", "1", addr, log="ping")
        return PingStream(proc)

    def nft_counter(self, table: str, name: str, family: str = "inet") -> int:
        """The packets a named nftables counter has seen."""
        out = self.run("nft", "list", "counter", family, table, name).stdout
        m = re.search(r"packets (\d+)", out)
        if not m:
            raise LabError(f"no counter {name} in table {family} {table}: {out}")
        return int(m.group(1))


@dataclass
class PingReply:
    at: float  # when it arrived, Unix seconds
    seq: int
    duplicate: bool


class PingStream:
    """A background ping (one every interval) and what came back, read from its output with
    timestamps: which requests were answered, when, and whether any answer arrived twice (ping
    marks those "DUP!")."""

    _REPLY = re.compile(r"^\[(\d+\.\d+)\] \d+ bytes from .*icmp_seq=(\d+) .*?( \(DUP!\))?$", re.M)

    def __init__(self, proc: Process):
        self.proc = proc

    def replies(self) -> list[PingReply]:
        return [PingReply(float(m.group(1)), int(m.group(2)), bool(m.group(3)))
                for m in self._REPLY.finditer(self.proc.log())]

    def answered(self) -> set[int]:
        return {r.seq for r in self.replies()}

    def first_reply_after(self, t: float) -> PingReply | None:
        return next((r for r in self.replies() if r.at > t), None)

    def stop(self) -> list[PingReply]:
        self.proc.stop(signal.SIGINT)
        return self.replies()


def make_test_certs(folder: Path, server_ip: str) -> tuple[Path, Path, Path]:
    """A root made for this run and a server certificate it signs for server_ip. Returns the root's
    PEM file (give it to clients as their trusted roots), the server's certificate and its key."""
    folder.mkdir(parents=True, exist_ok=True)
    root, root_key = folder / "root.pem", folder / "root.key"
    cert, key, csr, ext = folder / "server.pem", folder / "server.key", folder / "server.csr", folder / "server.ext"
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _run(["openssl", "req", "-x509", *ec, "-keyout", str(root_key), "-out", str(root), "-days", "2",
          "-subj", "/CN=kavo e2e root", "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    _run(["openssl", "req", *ec, "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={server_ip}"])
    ext.write_text(f"subjectAltName=IP:{server_ip}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    _run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(root), "-CAkey", str(root_key),
          "-CAcreateserial", "-out", str(cert), "-days", "2", "-extfile", str(ext)])
    return root, cert, key


def iperf3(client: Namespace, server: Namespace, server_ip: str, seconds: float,
           reverse: bool = False, streams: int = 1) -> float:
    """TCP from client to server_ip (the other way with reverse) over `streams` parallel streams,
    in bits per second as the receiver counted them."""
    srv = server.spawn("iperf3", "-s", "-1", "-B", server_ip, log="iperf3-server")
    wait_until(lambda: server.run("ss", "-Hltn", "sport = :5201").stdout.strip(), 5, "iperf3 to listen")
    args = ["iperf3", "-c", server_ip, "-t", f"{seconds:g}", "-P", str(streams), "-J"]
    if reverse:
        args.append("-R")
    res = client.run(*args, timeout=seconds + 30)
    srv.wait(10)
    return float(json.loads(res.stdout)["end"]["sum_received"]["bits_per_second"])


class Lab:
    """Everything one test creates. Use as a context manager, or through the `lab` fixture."""

    _runs = itertools.count()

    def __init__(self, log_dir: Path):
        self.log_dir = Path(log_dir)
        self.log_dir.mkdir(parents=True, exist_ok=True)
        self.run_id = next(Lab._runs)
        self._names = itertools.count()
        self.namespaces: list[Namespace] = []
        self.processes: list[Process] = []

    def __enter__(self) -> "Lab":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def unique(self, stem: str, limit: int = _IFNAMSIZ) -> str:
        """A name unique to this run, short enough for an interface name by default. Use it for
        names that live outside the namespaces, such as WireGuard interfaces, whose control
        sockets share /var/run/wireguard."""
        name = f"{stem}{os.getpid() % 100000}{self.run_id}x{next(self._names)}"
        if len(name) > limit:
            raise LabError(f"name {name!r} is longer than {limit}")
        return name

    def namespace(self, label: str) -> Namespace:
        name = f"{_PREFIX}{os.getpid()}-{self.run_id}.{next(self._names)}-{label}"
        _run(["ip", "netns", "add", name])
        ns = Namespace(self, name, label)
        self.namespaces.append(ns)
        ns.up("lo")
        return ns

    def link(self, a: Namespace, b: Namespace, a_addrs: Iterable[str] = (), b_addrs: Iterable[str] = (),
             a_name: str = "eth0", b_name: str = "eth0", mtu: int | None = None) -> tuple[str, str]:
        """Joins two namespaces with a veth pair, gives each end its addresses and brings both up.
        Returns the two interface names."""
        cmd = ["ip", "link", "add", "name", a_name, "netns", a.name]
        if mtu:
            cmd += ["mtu", str(mtu)]
        cmd += ["type", "veth", "peer", "name", b_name, "netns", b.name]
        if mtu:
            cmd += ["mtu", str(mtu)]
        _run(cmd)
        for ns, ifname, addrs in ((a, a_name, a_addrs), (b, b_name, b_addrs)):
            for cidr in addrs:
                ns.add_addr(ifname, cidr)
            ns.up(ifname)
        return a_name, b_name

    def bridge(self, ns: Namespace, name: str = "br0", addrs: Iterable[str] = ()) -> str:
        """A bridge inside ns (a switch); attach nodes to it with attach()."""
        ns.run("ip", "link", "add", name, "type", "bridge")
        for cidr in addrs:
            ns.add_addr(name, cidr)
        ns.up(name)
        return name

    def attach(self, node: Namespace, switch: Namespace, bridge: str, addrs: Iterable[str] = (),
               node_if: str = "eth0") -> str:
        """Links node to a bridge in switch; returns the node's interface name."""
        port = self.unique("p")
        self.link(node, switch, addrs, (), a_name=node_if, b_name=port)
        switch.run("ip", "link", "set", port, "master", bridge)
        return node_if

    def _spawn(self, ns: Namespace, cmd: list[str], log: str, env: dict[str, str] | None) -> Process:
        log_path = self.log_dir / f"{ns.label}-{log}-{len(self.processes)}.log"
        full_env = dict(os.environ, **(env or {}))
        with open(log_path, "wb") as out:
            popen = subprocess.Popen(ns.argv(cmd), stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=full_env, start_new_session=True)
        proc = Process(f"{ns.label}/{log}", popen, log_path)
        self.processes.append(proc)
        return proc

    def logs(self) -> dict[str, str]:
        """The log of every process started, by name."""
        return {p.name: p.log() for p in self.processes}

    def close(self) -> None:
        for proc in reversed(self.processes):
            proc.stop(timeout=3)
        for ns in reversed(self.namespaces):
            _delete_namespace(ns.name)
        self.namespaces.clear()
