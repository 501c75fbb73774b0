"""Measurements of the WireGuard device on its own, for scripts/bench/device and for any other
benchmark that wants the device's figures beside its own.

Each measurement builds a fresh lab (two network namespaces joined by a veth pair) and tears it
down again. Throughput is iperf3's receiver count; CPU is the user and system time of the device
processes of both ends over the run, from /proc.

Needs root and the Linux build (found as in the end-to-end tests: $KAVO_BUILD/linux,
$KAVO_LINUX_BUILD, or $KAVO_BIN_KAVO_WG for the one binary).
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import os
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e"))

import netns  # noqa: E402
from netns import Lab, Namespace, iperf3  # noqa: E402
from wgnode import WgNode, pair  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")

# The configurations, in the order they are measured and printed: the plain link, then device
# pairs, each with the implementations of its two ends (wgnode's names).
# BEFORE is a kavo-wg pair of another build (for example main before a change), measured only when
# one is given.
RAW, WGGO, KAVO, MIXED = "veth", "wireguard-go", "kavo-wg", "kavo-wg↔wg-go"
BEFORE = "kavo-wg (antes)"
CONFIGS = (RAW, WGGO, KAVO, MIXED)
IMPLS = {WGGO: ("wggo", "wggo"), KAVO: ("kavo", "kavo"), MIXED: ("kavo", "wggo"), BEFORE: ("kavo", "kavo")}


def cpu_seconds(pid: int) -> float:
    """User and system time of a process and all its threads so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def idle_percent(pid: int, seconds: float) -> float:
    """Per cent of one core that the process uses over the next `seconds`."""
    start, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100 * (cpu_seconds(pid) - start) / (time.monotonic() - t0)


def ping_ms(ns: Namespace, ip: str, count: int = 200) -> tuple[float, float]:
    """Median and 99th percentile of `count` pings 10 ms apart, in milliseconds."""
    res = ns.run("ping", "-n", "-c", str(count), "-i", "0.01", "-W", "1", ip, check=False, timeout=60)
    rtts = sorted(float(line.split("time=")[1].split()[0]) for line in res.stdout.splitlines()
                  if "time=" in line)
    if not rtts:
        return float("nan"), float("nan")
    return statistics.median(rtts), rtts[min(len(rtts) - 1, int(0.99 * len(rtts)))]


@dataclass
class Sample:
    bits_per_second: float
    cpu_seconds: float  # of the device processes at both ends; 0 for the plain link
    seconds: float
    ping_p99_ms: float = float("nan")  # pings beside one bulk stream (measured with one stream only)

    def cpu_per_gbit(self) -> float:
        """Cores busy per Gbit/s carried."""
        gbit = self.bits_per_second / 1e9
        return (self.cpu_seconds / self.seconds) / gbit if gbit > 0 else 0.0


def _measure(client: Namespace, server: Namespace, ip: str, pids: list[int], seconds: float,
             streams: int) -> Sample:
    start = sum(cpu_seconds(p) for p in pids)
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        # With one stream, pings 10 ms apart beside it, from a second in until a second before
        # its end: how long a packet waits behind the bulk.
        pings = pool.submit(_ping_beside, client, ip, seconds) if streams == 1 else None
        bps = iperf3(client, server, ip, seconds, streams=streams)
        p99 = pings.result()[1] if pings else float("nan")
    elapsed = time.monotonic() - t0
    return Sample(bps, sum(cpu_seconds(p) for p in pids) - start, elapsed, p99)


def _ping_beside(ns: Namespace, ip: str, seconds: float) -> tuple[float, float]:
    time.sleep(1)
    return ping_ms(ns, ip, count=max(20, int((seconds - 2) * 100)))


def throughput(config: str, seconds: float, streams: int, before: Path | None = None) -> Sample:
    """One iperf3 run over a fresh lab of `config` (one of CONFIGS, or BEFORE: the kavo-wg binary
    `before`)."""
    with Lab(Path(tempfile.mkdtemp(prefix="bench-"))) as lab:
        if config == RAW:
            a, b = lab.namespace("a"), lab.namespace("b")
            lab.link(a, b, ["10.200.0.1/24"], ["10.200.0.2/24"])
            return _measure(a, b, "10.200.0.2", [], seconds, streams)
        with kavo_wg_binary(before if config == BEFORE else None):
            a, b = connected_pair(lab, *IMPLS[config])
        return _measure(a.ns, b.ns, b.tunnel_ip, [a.proc.pid, b.proc.pid], seconds, streams)


def connected_pair(lab: Lab, impl_a: str, impl_b: str) -> tuple[WgNode, WgNode]:
    """Two devices on a veth pair whose session is up."""
    a, b = pair(lab, impl_a, impl_b)
    a.add_peer(b, endpoint=b.endpoint)
    a.ns.wait_ping(b.tunnel_ip, timeout=10)
    return a, b


@contextlib.contextmanager
def kavo_wg_binary(path: Path | None):
    """Nodes started inside run `path` as kavo-wg (None: the usual one)."""
    key = "KAVO_BIN_KAVO_WG"
    saved = os.environ.get(key)
    if path is not None:
        os.environ[key] = str(path)
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = saved


@dataclass
class Results:
    """Samples per (configuration, streams), in the order they were taken."""
    samples: dict[tuple[str, int], list[Sample]] = field(default_factory=dict)

    def add(self, config: str, streams: int, s: Sample) -> None:
        self.samples.setdefault((config, streams), []).append(s)

    def median_mbit(self, config: str, streams: int) -> float:
        return statistics.median(s.bits_per_second for s in self.samples[(config, streams)]) / 1e6

    def median_cpu_per_gbit(self, config: str, streams: int) -> float:
        return statistics.median(s.cpu_per_gbit() for s in self.samples[(config, streams)])

    def median_ping_p99(self, config: str) -> float:
        return statistics.median(s.ping_p99_ms for s in self.samples[(config, 1)])


def run_throughput(runs: int, seconds: float, stream_counts=(1, 4), configs=CONFIGS,
                   progress: Callable[[str], None] | None = None, before: Path | None = None) -> Results:
    """Every configuration and stream count once per round, `runs` rounds: interleaved, so a
    machine that slows down during the run slows every configuration alike. With `before` (a
    kavo-wg binary), BEFORE is measured too, right after KAVO."""
    results = Results()
    if before is not None and BEFORE not in configs:
        configs = tuple(c for k in configs for c in ((k, BEFORE) if k == KAVO else (k,)))
    for r in range(runs):
        for config in configs:
            for streams in stream_counts:
                s = throughput(config, seconds, streams, before)
                results.add(config, streams, s)
                if progress:
                    progress(f"ronda {r + 1}/{runs}: {config}, {streams} flujo(s): "
                             f"{s.bits_per_second / 1e6:.0f} Mbit/s")
    return results


def report(results: Results, stream_counts=(1, 4)) -> list[str]:
    """The medians, CPU per Gbit/s and the ratios of kavo-wg against the others."""
    lines = []
    for streams in stream_counts:
        lines.append(f"{streams} flujo(s) TCP:")
        for config in CONFIGS + (BEFORE,):
            if (config, streams) not in results.samples:
                continue
            runs = ", ".join(f"{s.bits_per_second / 1e6:.0f}" for s in results.samples[(config, streams)])
            cpu = ("" if config == RAW else
                   f"   {results.median_cpu_per_gbit(config, streams):.2f} núcleos por Gbit/s")
            ping = f"   ping p99 al lado {results.median_ping_p99(config):.3f} ms" if streams == 1 else ""
            lines.append(f"  {config:16s} {results.median_mbit(config, streams):8.0f} Mbit/s{cpu}{ping}   ({runs})")
        if all((c, streams) in results.samples for c in (RAW, WGGO, KAVO)):
            k = results.median_mbit(KAVO, streams)
            lines.append(f"  kavo-wg / wireguard-go = {k / results.median_mbit(WGGO, streams):.2f}")
            lines.append(f"  kavo-wg / veth         = {k / results.median_mbit(RAW, streams):.2f}")
        if (KAVO, streams) in results.samples and (BEFORE, streams) in results.samples:
            k = results.median_mbit(KAVO, streams)
            lines.append(f"  kavo-wg / kavo-wg (antes) = {k / results.median_mbit(BEFORE, streams):.2f}")
    return lines


def idle_cpu(peers: int, seconds: float, impl: str = "kavo") -> tuple[float, int]:
    """Per cent of one core and RSS in KiB of an idle device with `peers` peers that never answer
    (each has an endpoint where nothing listens and a keepalive, as the engine configures its
    peers), measured after the configuration settles."""
    with Lab(Path(tempfile.mkdtemp(prefix="bench-"))) as lab:
        a_ns, b_ns = lab.namespace("a"), lab.namespace("b")
        lab.link(a_ns, b_ns, ["10.200.0.1/24"], ["10.200.0.2/24"])
        a = WgNode(lab, a_ns, impl, "10.201.0.1/16", "10.200.0.1")
        a.setup()
        # Random public keys: any 32 bytes are a key; nobody holds the private half.
        keys = [_random_key() for _ in range(peers)]
        config = ["[Interface]\n"]
        for i, k in enumerate(keys):
            config.append(f"[Peer]\nPublicKey = {k}\nAllowedIPs = 10.201.{2 + i // 250}.{1 + i % 250}/32\n"
                          f"Endpoint = 10.200.0.2:{40000 + i}\nPersistentKeepalive = 25\n")
        conf = lab.log_dir / "peers.conf"
        conf.write_text("".join(config))
        a.wg("addconf", a.ifname, str(conf))
        time.sleep(2)
        return idle_percent(a.proc.pid, seconds), rss_kib(a.proc.pid)


def idle_cpu_connected(impl: str, seconds: float) -> float:
    """Per cent of one core that an idle device uses with one peer whose session is up."""
    with Lab(Path(tempfile.mkdtemp(prefix="bench-"))) as lab:
        a, _ = connected_pair(lab, impl, impl)
        return idle_percent(a.proc.pid, seconds)  # `ip netns exec` runs the device in its own process


def _random_key() -> str:
    import base64
    return base64.b64encode(os.urandom(32)).decode()


def can_run() -> str | None:
    """Why the benchmark cannot run here, or None."""
    if reason := netns.can_run():
        return reason
    netns.binary("kavo-wg")  # fails early when it is not built
    netns.remove_stale_namespaces()
    return None
