"""kavo.exe as a whole node: the Windows build runs under Wine inside a network namespace, started
from a command prompt as a user would, joins a network on kavo-coord next to a Linux `kavo run`
node, carries a ping between them, leaves and joins again from its own command line, and stops
in order on Ctrl+C.

The machine-changing tools are stand-ins from the Windows build (fakes/): wintun.dll keeps the
adapter in memory and answers ICMP echo requests as a host would (KAVO_FAKE_WINTUN_MODE=echo), and
netsh.exe and icacls.exe, found first on the Windows PATH, record their argument lists. Wine runs
with a private prefix made once for this file; its wineserver starts inside the namespace of the
first Windows process, so that the Windows node's sockets live in that namespace too.

Binaries: kavo.exe and the stand-ins under $KAVO_WINDOWS_BUILD (default $KAVO_BUILD/windows); the
cases are skipped when they or Wine are missing."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator

import pytest

from netns import REPO, wait_until, windows_build_dir, wine_path
from test_node import API, NETWORK, NETWORK_PASSWORD, UI, Node, world  # noqa: F401 (fixture)

pytestmark = pytest.mark.wine

WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
IFNAME = "Kavo Prueba"  # with a blank: netsh must get "name=Kavo Prueba" as one argument


@dataclass
class Wine:
    prefix: Path
    app: Path  # kavo.exe with the in-memory wintun.dll beside it
    bare: Path  # kavo.exe alone
    tools: Path  # the recording netsh.exe and icacls.exe


@pytest.fixture(scope="module")
def wine(tmp_path_factory) -> Iterator[Wine]:
    if not all(shutil.which(tool) for tool in ("wine", "wineboot", "wineserver")):
        pytest.skip("wine is not installed")
    build = windows_build_dir()
    exe, fakes = build / "src/cmd/kavo/kavo.exe", build / "fakes"
    needed = [exe, fakes / "wintun-full/wintun.dll", fakes / "tools/netsh.exe", fakes / "tools/icacls.exe"]
    missing = [str(p) for p in needed if not p.is_file()]
    if missing:
        pytest.skip(f"the Windows build lacks {', '.join(missing)}")
    root = tmp_path_factory.mktemp("wine")
    w = Wine(root / "prefix", root / "app", root / "bare", fakes / "tools")
    for folder in (w.app, w.bare):
        folder.mkdir()
        shutil.copy2(exe, folder)
    shutil.copy2(fakes / "wintun-full/wintun.dll", w.app)
    # Made here, outside any namespace; its wineserver must be gone before a node starts one.
    env = dict(os.environ, WINEPREFIX=str(w.prefix), **WINE_ENV)
    env.pop("DISPLAY", None)
    subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=120, check=True)
    subprocess.run(["wineserver", "-w"], env=env, timeout=60, check=True)
    yield w
    # A prefix weighs hundreds of megabytes: not one is kept per past run.
    shutil.rmtree(w.prefix, ignore_errors=True)


class WindowsNode:
    """kavo.exe in one namespace of the lab, with its own tool log."""

    def __init__(self, host: Node, wine: Wine, folder: Path):
        self.host = host
        self.exe = folder / "kavo.exe"
        self.tool_log = host.state.parent / f"{host.name}-tools.log"
        self.wine = wine

    def argv(self, *args: str, console: bool = False) -> list[str]:
        """The command line that runs kavo.exe with args under Wine, environment included (the
        namespace's run and spawn take no environment of their own). With console, kavo.exe is
        started from a command prompt and shares its console, as a user would run it."""
        env = {**WINE_ENV, "WINEPREFIX": str(self.wine.prefix), "WINEPATH": wine_path(self.wine.tools),
               "KAVO_FAKE_TOOL_LOG": wine_path(self.tool_log), "KAVO_FAKE_WINTUN_MODE": "echo"}
        program = ["cmd", "/c", wine_path(self.exe)] if console else [str(self.exe)]
        return ["env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", *(f"{k}={v}" for k, v in env.items()),
                str(REPO / "scripts/wine-run"), *program, *args]

    def state(self) -> str:
        return wine_path(self.host.state)

    def run_args(self, *extra: str) -> list[str]:
        return ["run", "-nobrowser", "-state", self.state(), "-ui", UI, "-if", IFNAME, "-server", API,
                "-network", NETWORK, "-password", NETWORK_PASSWORD, *extra]

    def start(self):
        self.host.proc = self.host.ns.spawn(*self.argv(*self.run_args(), console=True),
                                            log=f"kavo.exe-{self.host.name}")
        self.host.proc.wait_log(r"visor en http://127\.0\.0\.1:7781/", timeout=60)
        return self.host.proc

    def ctrl_c(self) -> None:
        """Ctrl+C in kavo.exe's console: Wine's console hands it to the process as SIGINT."""
        def run_process():
            for pid in self.host.ns.pids():
                try:
                    argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                except OSError:
                    continue
                if argv[0].endswith(b"kavo.exe") and argv[1:2] == [b"run"]:
                    return pid
        os.kill(wait_until(run_process, 5, "the kavo.exe run process"), signal.SIGINT)

    def kavo(self, *args: str) -> subprocess.CompletedProcess:
        return self.host.ns.run(*self.argv(*args), check=False, timeout=60)

    def status(self, *extra: str) -> subprocess.CompletedProcess:
        return self.kavo("status", *extra, "-state", self.state(), "-ui", UI)

    def wait_connected(self, timeout: float = 45) -> dict:
        def connected():
            res = self.status("-json")
            s = json.loads(res.stdout) if res.returncode == 0 else {}
            return s if s.get("state") == "conectado" else None
        return wait_until(connected, timeout, f"{self.host.name} to connect", interval=0.3)

    def tool_calls(self) -> list[list[str]]:
        """Each recorded run: the tool's name, then its arguments as they arrived."""
        if not self.tool_log.exists():
            return []
        return [line.split("\t") for line in self.tool_log.read_text(encoding="utf-8").splitlines()]


def state_dir_acl(state: str) -> list[str]:
    return ["icacls", state, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r",
            "*S-1-5-32-544:(OI)(CI)F"]


def test_windows_node_joins_answers_a_ping_rejoins_and_stops_on_ctrl_c(world, wine):
    lin = world.node("lin")
    lin.start(create=True)
    lin.wait_connected()
    win = WindowsNode(world.node("win"), wine, wine.app)
    win.start()
    st = win.wait_connected()
    ip = st["ip"]
    assert re.fullmatch(r"10\.77\.\d+\.\d+", ip), st

    # Joined without -name, the node is called after the machine (Wine reports the Linux host
    # name, the namespaces share it) and says so in the status text.
    host = socket.gethostname().split(".")[0]
    assert st["name"] == host and st["interface"] == IFNAME, st
    text = win.status().stdout
    assert text.startswith(f"Estado: conectado   Red: {NETWORK}   Equipo: {host} ({ip})\n"), text

    def sees_win_online():
        peers = lin.status_json().get("peers", [])
        return [p for p in peers if p["ip"] == ip and p["online"] and p["name"] == host]
    wait_until(sees_win_online, 20, "the Linux node to see the Windows node online", interval=0.2)

    # The ping crosses both WireGuard devices; the in-memory adapter answers it for Windows.
    lin.ns.wait_ping(ip, timeout=20)

    # Its adapter list gave the server its one address on the lab's network as a local endpoint.
    token = json.loads((lin.state / "config.json").read_text())["token"]

    def local_endpoints():
        res = lin.ns.run("curl", "-s", "--max-time", "5", "-H", f"Authorization: Bearer {token}",
                         f"{API}/api/netmap", check=False)
        peers = json.loads(res.stdout).get("peers", []) if res.returncode == 0 else []
        return next((p.get("local_eps") for p in peers if p["ip"] == ip), None)
    eps = wait_until(local_endpoints, 15, "the Windows node's local endpoints", interval=0.3)
    assert len(eps) == 1 and re.fullmatch(rf"{re.escape(win.host.underlay_ip)}:\d+", eps[0]), eps

    # Signed probes between the two find the direct path on the lab's network.
    def direct():
        peer = next(p for p in lin.status_json()["peers"] if p["ip"] == ip)
        return peer if peer["path"] == "directo" else None
    assert wait_until(direct, 20, "a direct path to the Windows node", interval=0.3)["endpoint"] == eps[0]

    # The state directory is locked down at start, then the adapter gets its address, MTU,
    # firewall rule and the lowest metric for limited broadcasts, each argument arriving whole. kavo-coord's networks are 10.77.0.0/16.
    calls = win.tool_calls()
    assert calls == [
        state_dir_acl(win.state()),
        ["netsh", "interface", "ipv4", "set", "address", f"name={IFNAME}", "source=static", f"address={ip}",
         "mask=255.255.0.0", "gateway=none"],
        ["netsh", "interface", "ipv4", "set", "subinterface", IFNAME, "mtu=1380", "store=active"],
        ["netsh", "advfirewall", "firewall", "delete", "rule", "name=Solvane VPN"],
        ["netsh", "advfirewall", "firewall", "add", "rule", "name=Solvane VPN", "dir=in", "action=allow",
         "protocol=any", "remoteip=10.77.0.0/16", "profile=any"],
        ["netsh", "interface", "ipv4", "set", "route", "prefix=255.255.255.255/32", f"interface={IFNAME}",
         "nexthop=0.0.0.0", "metric=0", "store=active"],
    ]

    # A broadcast from the Linux node reaches the Windows node's device, which writes it to its
    # adapter and counts it (what Windows then does with it only a real Windows shows).
    lin.ns.run("python3", "-c", "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); "
               "s.sendto(b'partida', ('10.77.255.255', 4545))")
    wait_until(lambda: json.loads(win.status("-json").stdout).get("broadcast_received", 0) >= 1, 15,
               "the Windows node to count the broadcast", interval=0.3)
    assert lin.status_json()["broadcast_sent"] >= 1

    # Leaving and joining again from kavo.exe's command line: the new adapter is configured anew.
    left = win.kavo("leave", "-state", win.state(), "-ui", UI)
    assert (left.returncode, left.stdout) == (0, "Este equipo ha salido de la red.\n"), left.stderr
    joined = win.kavo("join", "-state", win.state(), "-ui", UI, "-server", API, "-network", NETWORK,
                      "-password", NETWORK_PASSWORD)
    assert (joined.returncode, joined.stdout) == (0, f'Conectado a "{NETWORK}" como {host} ({ip})\n'), joined
    assert win.tool_calls() == calls + calls[1:]
    calls = win.tool_calls()

    # Ctrl+C stops it in order, and with exit code 0; nothing is configured on the way out.
    win.ctrl_c()
    assert win.host.proc.wait(timeout=15) == 0, win.host.proc.log()
    assert "cerrando…" in win.host.proc.log()
    assert win.tool_calls() == calls


def test_windows_node_without_wintun_fails_its_join_with_the_hint(world, wine):
    win = WindowsNode(world.node("win"), wine, wine.bare)
    res = win.kavo(*win.run_args("-create"))
    assert res.returncode == 1, res.stderr
    assert ("error: alta en la red: no se pudo crear la interfaz virtual (¿permisos de administrador y "
            "wintun.dll junto a kavo.exe?): no se pudo cargar wintun.dll (debe estar junto al ejecutable): "
            ) in res.stderr, res.stderr
    # The adapter never existed, so nothing was configured.
    assert win.tool_calls() == [state_dir_acl(win.state())]
