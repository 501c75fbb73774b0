"""The Linux node as a system service and as the standard tools see it.

- `kavo install` / `kavo uninstall` with systemd's files: every case runs in a private mount
  namespace whose /etc/systemd/system, /usr/local/bin and /var/lib are empty tmpfs folders, so
  this machine's own stay untouched. The test machines run no systemd: install writes and enables
  the unit, which `systemd-analyze verify` accepts, and says that it could not start it. Where
  systemd runs, one case installs for real, asks for the status and uninstalls.
- `wg show` reads a running node's device through /var/run/wireguard/IFNAME.sock; only root may
  open it, and `wg set` is refused.
- GET /api/metrics needs the administration key, passes `promtool check metrics`, and its counters
  move with traffic; `kavo metrics` prints the same."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

from netns import binary
from test_node import SERVER_IP, block_direct_udp, world  # noqa: F401 (world is a fixture)

UNIT = "/etc/systemd/system/solvane-vpn.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/solvane-vpn.service"
NOT_STARTED = ("error: solvane-vpn.service está instalado y activado, pero no se pudo iniciar el "
               "servicio: systemd no está en marcha en este sistema. Sin systemd, arranca el nodo en primer "
               "plano con «sudo kavo service» (sigue en marcha hasta Ctrl+C)\n")
# Keys that systemd before 254 does not know yet; it ignores them, which is what the unit expects.
NEWER_KEYS = re.compile(r"^\S+:\d+: Unknown key '(RestartSteps|RestartMaxDelaySec)' in section \[Service\], "
                        r"ignoring\.$")


def in_private_mounts(script: str) -> subprocess.CompletedProcess:
    """Runs the bash `script` with empty systemd, program and state folders of its own; $KAVO is
    the built program. A line "@@ NAME CODE" follows each step (see step())."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a private mount namespace")
    if Path("/run/systemd/system").is_dir():
        pytest.skip("systemd runs here: the case is for a machine without it")
    prelude = textwrap.dedent("""\
        set -u
        for d in /etc/systemd/system /usr/local/bin /var/lib; do mount -t tmpfs none "$d"; done
        step() { local name=$1; shift; "$@" >"/tmp/$name.out" 2>"/tmp/$name.err"; echo "@@ $name $?"; }
        """)
    # A network namespace of its own too: nothing in it can reach a node of this machine.
    return subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "bash", "-c",
                           prelude + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "KAVO": str(binary("kavo"))})


def steps(res: subprocess.CompletedProcess) -> dict[str, str]:
    codes = dict(re.findall(r"^@@ (\S+) (.*)$", res.stdout, re.M))
    assert codes, f"the script did not run: {res.stderr}"
    return codes


def test_install_writes_a_unit_that_systemd_accepts_and_uninstall_purges_it(tmp_path):
    res = in_private_mounts("""\
        step install "$KAVO" install -quiet
        cat /tmp/install.err; echo "@@@"
        step verify systemd-analyze verify /etc/systemd/system/solvane-vpn.service
        cat /tmp/verify.err; echo "@@@"
        echo "@@ unit-exec $(grep '^ExecStart=' /etc/systemd/system/solvane-vpn.service)"
        echo "@@ link $(readlink /etc/systemd/system/multi-user.target.wants/solvane-vpn.service)"
        cmp -s "$KAVO" /usr/local/bin/kavo; echo "@@ copied $?"
        echo "@@ state-mode $(stat -c %a /var/lib/solvane-vpn)"
        step start "$KAVO" start
        cat /tmp/start.err; echo "@@@"
        step uninstall "$KAVO" uninstall -quiet -purge
        for f in /etc/systemd/system/solvane-vpn.service /etc/systemd/system/multi-user.target.wants/solvane-vpn.service \\
                 /usr/local/bin/kavo /var/lib/solvane-vpn; do [ -e "$f" ] && echo "@@ left $f"; done
        step stop "$KAVO" stop
        cat /tmp/stop.err; echo "@@@"
        """)
    got = steps(res)
    errs = res.stdout.split("@@@\n")
    assert got["install"] == "1"
    assert errs[0].endswith(NOT_STARTED), errs[0]
    assert got["verify"] == "0"
    verify_lines = [line for line in errs[1].splitlines() if line.startswith("/") or "rror" in line]
    assert all(NEWER_KEYS.match(line) for line in verify_lines), verify_lines
    assert got["unit-exec"] == "ExecStart=/usr/local/bin/kavo service -server ${KAVO_SERVER}"
    assert got["link"] == UNIT
    assert got["copied"] == "0"
    assert got["state-mode"] == "700"
    assert got["start"] == "1" and errs[2].endswith(
        "error: no se pudo iniciar el servicio: systemd no está en marcha en este sistema\n"), errs[2]
    assert got["uninstall"] == "0"
    assert "left" not in got, res.stdout
    assert got["stop"] == "1" and errs[3].endswith("error: el servicio Solvane VPN no está instalado\n"), errs[3]


def test_uninstall_asks_for_the_viewer_password_set_at_install(tmp_path):
    res = in_private_mounts("""\
        printf 'secreto-del-visor\\n' >/tmp/pw
        step install "$KAVO" install -quiet -password-file /tmp/pw
        [ -e /tmp/pw ]; echo "@@ pw-kept $?"
        step bare "$KAVO" uninstall -quiet -purge
        cat /tmp/bare.err; echo "@@@"
        step wrong sh -c 'echo otra | "$KAVO" uninstall -quiet -purge -password-stdin'
        cat /tmp/wrong.err; echo "@@@"
        [ -e /etc/systemd/system/solvane-vpn.service ]; echo "@@ unit-kept $?"
        step right sh -c 'echo secreto-del-visor | "$KAVO" uninstall -quiet -purge -password-stdin'
        [ -e /etc/systemd/system/solvane-vpn.service ] || [ -e /var/lib/solvane-vpn ]; echo "@@ gone $?"
        """)
    got = steps(res)
    errs = res.stdout.split("@@@\n")
    assert got["install"] == "1", "no systemd here: installed but not started"
    assert got["pw-kept"] == "1", "the password file is deleted once read"
    assert got["bare"] == "1"
    assert errs[0].endswith("para desinstalar hace falta la contraseña del visor (usa -password-stdin)\n"), errs[0]
    assert got["wrong"] == "1"
    assert errs[1].endswith("la contraseña no es correcta: no se ha desinstalado Solvane VPN\n"), errs[1]
    assert got["unit-kept"] == "0"
    assert got["right"] == "0"
    assert got["gone"] == "1"


def test_an_install_without_a_terminal_changes_nothing_and_takes_the_password_from_a_pipe(tmp_path):
    # setsid: no controlling terminal to ask on, as under a script or a remote command.
    res = in_private_mounts("""\
        step bare setsid "$KAVO" install
        cat /tmp/bare.err; echo "@@@"
        for f in /etc/systemd/system/solvane-vpn.service /usr/local/bin/kavo /var/lib/solvane-vpn; do
          [ -e "$f" ] && echo "@@ left $f"
        done
        step piped sh -c 'echo secreto-del-visor | setsid "$KAVO" install -password-stdin'
        cat /tmp/piped.err; echo "@@@"
        step wrong sh -c 'echo otra | "$KAVO" uninstall -quiet -purge -password-stdin'
        step uninstall sh -c 'echo secreto-del-visor | "$KAVO" uninstall -quiet -purge -password-stdin'
        """)
    got = steps(res)
    errs = res.stdout.split("@@@\n")
    assert got["bare"] == "1"
    assert errs[0].endswith("error: no hay un terminal donde pedir la contraseña (usa -password-file o "
                            "-password-stdin)\n"), errs[0]
    assert "left" not in got, res.stdout
    assert got["piped"] == "1" and errs[1].endswith(NOT_STARTED), "no systemd here: installed but not started"
    assert got["wrong"] == "1" and got["uninstall"] == "0", "the password from the pipe is the viewer's"


def test_under_a_running_systemd_the_service_starts_and_answers():
    """Only on a machine that runs systemd (not the usual test machine): the real installation,
    then its removal."""
    if os.geteuid() != 0 or not Path("/run/systemd/system").is_dir():
        pytest.skip("needs root on a machine that runs systemd")
    if Path(UNIT).exists():
        pytest.skip("Solvane VPN is installed on this machine")
    kavo = str(binary("kavo"))
    try:
        installed = subprocess.run([kavo, "install", "-quiet"], capture_output=True, text=True, timeout=60)
        assert installed.returncode == 0, installed.stderr
        active = subprocess.run(["systemctl", "is-active", "solvane-vpn.service"], capture_output=True, text=True)
        assert active.stdout.strip() == "active"
        status = subprocess.run(["/usr/local/bin/kavo", "status"], capture_output=True, text=True, timeout=30)
        assert status.returncode == 0 and status.stdout.startswith("Estado: "), status.stderr
    finally:
        removed = subprocess.run([kavo, "uninstall", "-quiet", "-purge"], capture_output=True, text=True, timeout=60)
    assert removed.returncode == 0, removed.stderr
    assert not Path(UNIT).exists() and not Path("/usr/local/bin/kavo").exists()


def public_key(node) -> str:
    private = json.loads((node.state / "config.json").read_text())["private_key"]
    return subprocess.run(["wg", "pubkey"], input=private, capture_output=True, text=True, check=True).stdout.strip()


@pytest.fixture
def pair(world):  # noqa: F811
    """Two connected nodes that reach each other only through the relay, and a ping between them."""
    if not shutil.which("wg"):
        pytest.skip("wg (wireguard-tools) is not installed")
    a, b = world.node("a"), world.node("b")
    block_direct_udp(a, b.underlay_ip)
    block_direct_udp(b, a.underlay_ip)
    a.start(create=True)
    a.wait_connected()
    b.start()
    sb = b.wait_connected()
    a.ns.wait_ping(sb["ip"], timeout=20)
    return a, b


def test_wg_show_reads_the_live_device_for_root_only_and_refuses_changes(pair):
    a, b = pair
    dump = a.ns.run("wg", "show", a.ifname, "dump").stdout.splitlines()
    interface, peers = dump[0].split("\t"), [line.split("\t") for line in dump[1:]]
    assert interface[1] == public_key(a)
    assert len(peers) == 1
    key, _, endpoint, allowed, handshake, rx, tx, _ = peers[0]
    assert key == public_key(b)
    assert endpoint == f"{SERVER_IP}:8081", "a relayed peer shows the server's relay address"
    assert int(handshake) > 0 and int(rx) > 0 and int(tx) > 0
    shown = a.ns.run("wg", "show", a.ifname).stdout
    for part in (f"interface: {a.ifname}", f"public key: {public_key(a)}", f"peer: {public_key(b)}",
                 f"endpoint: {SERVER_IP}:8081", "latest handshake:", "transfer:"):
        assert part in shown, shown

    sock = Path(f"/var/run/wireguard/{a.ifname}.sock")
    # The folder is shared with every other WireGuard implementation of the machine, which may set
    # its mode too; the socket's own mode is what keeps other users out.
    assert oct(sock.stat().st_mode & 0o777) == "0o600"
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    opened = a.ns.run(*as_nobody, "/usr/bin/python3", "-c",
                      f"import socket; socket.socket(socket.AF_UNIX).connect({str(sock)!r})", check=False)
    assert opened.returncode != 0 and "PermissionError" in opened.stderr, opened
    assert a.ns.run(*as_nobody, "wg", "show", a.ifname, check=False).returncode != 0

    refused = a.ns.run("wg", "set", a.ifname, "listen-port", "4242", check=False)
    assert refused.returncode != 0 and "Operation not permitted" in refused.stderr, refused
    assert a.ns.run("wg", "show", a.ifname, "listen-port").stdout.strip() != "4242"

    a.proc.stop()
    assert not sock.exists(), "the socket goes with the node"


def metric(text: str, name: str, labels: str = "") -> float:
    pattern = "^" + re.escape(name + ("{" + labels + "}" if labels else "")) + r" (\S+)$"
    found = re.search(pattern, text, re.M)
    assert found, f"no {name}{{{labels}}} in:\n{text}"
    return float(found.group(1))


def test_metrics_need_the_key_pass_promtool_and_move_with_traffic(pair):
    a, b = pair
    sb = b.status_json()
    no_key = a.http("GET", "/api/metrics", {"X-KAVO": "1"})
    assert no_key.status == 403 and no_key.json() == {"error": "solo para administración local"}
    wrong = a.http("GET", "/api/metrics", {"X-KAVO-Admin": "0" * 64})
    assert wrong.status == 403

    first = a.http("GET", "/api/metrics", {"X-KAVO-Admin": a.admin_key()})
    assert first.status == 200 and first.header("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
    assert shutil.which("promtool"), "promtool (Debian's prometheus, see scripts/bootstrap) is not installed"
    checked = subprocess.run(["promtool", "check", "metrics"], input=first.body, capture_output=True, text=True)
    assert checked.returncode == 0 and not checked.stdout + checked.stderr, checked.stdout + checked.stderr

    peer = f'name="b",ip="{sb["ip"]}"'
    assert metric(first.body, "kavo_connection_state", 'state="conectado"') == 1
    assert metric(first.body, "kavo_transport", 'transport="udp"') == 1
    assert metric(first.body, "kavo_peers_online") == 1
    assert metric(first.body, "kavo_peer_path", peer + ',path="relay"') == 1
    assert metric(first.body, "kavo_handshakes_total") >= 1
    assert metric(first.body, "kavo_peer_last_handshake_age_seconds", peer) >= 0

    assert a.ns.ping(sb["ip"], count=5, timeout=2)
    later = a.kavo("metrics", *a.common()).stdout
    for name in ("kavo_peer_transmit_bytes_total", "kavo_peer_receive_bytes_total"):
        assert metric(later, name, peer) > metric(first.body, name, peer), name
    assert metric(later, "kavo_relay_forwards_total") >= metric(first.body, "kavo_relay_forwards_total") + 5
    assert metric(later, "process_resident_memory_bytes") > 0
