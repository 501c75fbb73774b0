"""Whole nodes: real `kavo run` processes with real TUN devices in network namespaces, the
reference coordination server `kavo-coord`, and the command line and the local panel driven from
other processes, as a user would.

Lab: a switch namespace with a bridge; the server (10.99.0.1) and the nodes (10.99.0.2 and up)
hang off it. Each node's viewer listens on 127.0.0.1:7781 inside its own namespace."""

from __future__ import annotations

import json
import os
import pty
import select
import signal
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from netns import Lab, Namespace, Process, binary, wait_until

SERVER_IP = "10.99.0.1"
API = f"http://{SERVER_IP}:8080"
UI = "127.0.0.1:7781"
NETWORK = "Casa"
NETWORK_PASSWORD = "clave-de-red"


@dataclass
class Reply:
    status: int
    headers: dict[str, list[str]]
    body: str

    def header(self, name: str) -> str | None:
        values = self.headers.get(name.lower())
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)


def parse_curl(out: str) -> Reply:
    """curl -i output: status line, headers, blank line, body (read as text, so line ends may have
    lost their carriage returns)."""
    head, _, body = out.replace("\r\n", "\n").partition("\n\n")
    lines = head.split("\n")
    headers: dict[str, list[str]] = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return Reply(int(lines[0].split()[1]), headers, body)


def curl_args(method: str, path: str, headers: dict[str, str], body: str | None) -> list[str]:
    args = ["curl", "-s", "-i", "--max-time", "20", "-X", method]
    for name, value in headers.items():
        args += ["-H", f"{name}: {value}"]
    if body is not None:
        args += ["--data-binary", body]
    return args + [f"http://{UI}{path}"]


@dataclass
class Node:
    lab: Lab
    ns: Namespace
    name: str
    state: Path
    ifname: str
    underlay_ip: str
    proc: Process | None = None
    env: dict[str, str] = field(default_factory=dict)

    # The node process.
    def start(self, *extra: str, create: bool = False, join: bool = True) -> Process:
        args = [binary("kavo"), "run", "-state", self.state, "-ui", UI, "-if", self.ifname, "-nobrowser",
                "-server", API, "-name", self.name]
        if join:
            args += ["-network", NETWORK, "-password", NETWORK_PASSWORD]
        if create:
            args.append("-create")
        self.proc = self.ns.spawn(*args, *extra, log=f"kavo-{self.name}", env=self.env)
        self.proc.wait_log(r"visor en http://127\.0\.0\.1:7781/", timeout=15)
        return self.proc

    def wait_connected(self, timeout: float = 20) -> dict:
        def connected():
            s = self.status_json()
            return s if s.get("state") == "conectado" else None
        return wait_until(connected, timeout, f"{self.name} to connect")

    # The command line, from another process in the same namespace.
    def kavo(self, *args: str, check: bool = True, input: str | None = None):
        res = self.ns.run(binary("kavo"), *args, check=False, input=input)
        if check and res.returncode != 0:
            raise AssertionError(f"kavo {' '.join(args)} exited {res.returncode}: {res.stderr}")
        return res

    def common(self) -> list[str]:
        return ["-state", str(self.state), "-ui", UI]

    def status_json(self) -> dict:
        res = self.kavo("status", "-json", *self.common(), check=False)
        return json.loads(res.stdout) if res.returncode == 0 else {}

    # The panel over real HTTP.
    def http(self, method: str, path: str, headers: dict[str, str] | None = None,
             body: str | None = None) -> Reply:
        res = self.ns.run(*curl_args(method, path, {"Host": UI, **(headers or {})}, body), check=False)
        assert res.returncode == 0, f"curl failed: {res.stderr}"
        return parse_curl(res.stdout)

    def page(self, method: str, path: str, body: str | None = None, session: str | None = None) -> Reply:
        headers = {"X-KAVO": "1"}
        if session:
            headers["Cookie"] = f"kavo_session={session}"
        return self.http(method, path, headers, body)

    def login(self, password: str) -> Reply:
        return self.page("POST", "/api/login", json.dumps({"password": password}))

    def admin_key(self) -> str:
        return (self.state / "admin.key").read_text().strip()


def session_of(reply: Reply) -> str:
    for cookie in reply.headers.get("set-cookie", []):
        if cookie.startswith("kavo_session="):
            return cookie.split(";")[0].split("=", 1)[1]
    raise AssertionError(f"no session cookie in {reply}")


class World:
    """The switch, the server and the nodes of one test."""

    def __init__(self, lab: Lab, tmp: Path):
        self.lab = lab
        self.tmp = tmp
        self.switch = lab.namespace("sw")
        self.bridge = lab.bridge(self.switch)
        self.server_ns = lab.namespace("srv")
        lab.attach(self.server_ns, self.switch, self.bridge, [f"{SERVER_IP}/24"])
        self.server = self.server_ns.spawn(binary("kavo-coord"), "-http", f"{SERVER_IP}:8080", "-udp",
                                           f"{SERVER_IP}:8081", log="kavo-coord")
        self.server.wait_log(r"kavo-coord: API HTTP", timeout=10)
        self.nodes: list[Node] = []

    def node(self, name: str) -> Node:
        ns = self.lab.namespace(name)
        ip = f"10.99.0.{len(self.nodes) + 2}"
        self.lab.attach(ns, self.switch, self.bridge, [f"{ip}/24"])
        node = Node(self.lab, ns, name, self.tmp / name, self.lab.unique("kv"), ip)
        self.nodes.append(node)
        return node


@pytest.fixture
def world(lab, tmp_path, bin_path):
    bin_path("kavo")
    bin_path("kavo-coord")
    return World(lab, tmp_path)


def block_direct_udp(node: Node, other_ip: str) -> None:
    """Leaves the server's relay as the only way between `node` and the node at other_ip."""
    node.ns.nft(f"""table inet lab {{
  chain out {{ type filter hook output priority 0; ip daddr {other_ip} meta l4proto udp drop; }}
  chain in {{ type filter hook input priority 0; ip saddr {other_ip} meta l4proto udp drop; }}
}}""")


def test_create_join_status_and_ping_through_the_relay(world):
    a, b = world.node("a"), world.node("b")
    # No UDP between the nodes themselves: every datagram must go through the server.
    block_direct_udp(a, b.underlay_ip)
    block_direct_udp(b, a.underlay_ip)
    a.start(create=True)
    sa = a.wait_connected()
    b.start()
    sb = b.wait_connected()
    assert sa["network"] == sb["network"] == NETWORK
    assert sa["ip"] != sb["ip"]

    a.ns.wait_ping(sb["ip"], timeout=20)
    assert b.ns.ping(sa["ip"], count=3, timeout=2), "no answer from a to b's ping"

    # Status from another process, with the administration key the node wrote.
    def sees_peer_online():
        s = a.status_json()
        return s if s.get("online") == 1 else None

    st = wait_until(sees_peer_online, 15, "a to see b online")
    assert [(p["name"], p["ip"], p["online"], p["path"], p["os"]) for p in st["peers"]] == [
        ("b", sb["ip"], True, "relay", "linux")]
    text = a.kavo("status", *a.common()).stdout
    assert text.startswith(f"Estado: conectado   Red: {NETWORK}   Equipo: a ({sa['ip']})\n"), text
    assert "1 de 1 equipos en línea\n" in text
    assert f"  {sb['ip']:<15} {'b':<24} en línea · relay\n" in text


def test_join_and_leave_from_the_command_line(world):
    a, b = world.node("a"), world.node("b")
    a.start(create=True)
    a.wait_connected()
    b.start(join=False)
    assert b.status_json()["state"] == "desconectado"

    # An automatic join with the wrong password ends the run at once.
    c = world.node("c")
    failed = c.ns.run(binary("kavo"), "run", "-state", c.state, "-ui", UI, "-if", c.ifname, "-nobrowser",
                      "-server", API, "-network", NETWORK, "-password", "mala", check=False, timeout=30)
    assert failed.returncode == 1 and "error: alta en la red: " in failed.stderr, failed.stderr
    assert not c.ns.link_exists(c.ifname)

    # Without a terminal to ask on, a join needs its password from an option.
    missing = b.kavo("join", *b.common(), "-network", NETWORK, check=False)
    assert missing.returncode == 1, missing
    assert "falta la contraseña de la red: usa -password-file o -password-stdin" in missing.stderr

    wrong = b.kavo("join", *b.common(), "-server", API, "-network", NETWORK, "-password", "mala", check=False)
    assert wrong.returncode == 1 and wrong.stderr.strip(), wrong

    joined = b.kavo("join", *b.common(), "-server", API, "-network", NETWORK, "-password", NETWORK_PASSWORD,
                    "-name", "b")
    sb = b.status_json()
    assert joined.stdout == f'Conectado a "{NETWORK}" como b ({sb["ip"]})\n'
    assert sb["state"] == "conectado" and b.ns.link_exists(b.ifname)
    config = json.loads((b.state / "config.json").read_text())
    assert config["network"] == NETWORK and config["token"]

    left = b.kavo("leave", *b.common())
    assert left.stdout == "Este equipo ha salido de la red.\n"
    sb = b.status_json()
    assert sb["state"] == "desconectado" and sb["network"] == "" and sb["ip"] == ""
    assert not b.ns.link_exists(b.ifname)
    assert "token" not in json.loads((b.state / "config.json").read_text())


def test_a_second_copy_fails_and_leaves_the_first_running(world):
    a = world.node("a")
    first = a.start(create=True)
    a.wait_connected()
    second = a.ns.run(binary("kavo"), "run", "-state", a.state, "-ui", UI, "-if", world.lab.unique("kv"),
                      "-nobrowser", check=False)
    assert second.returncode == 1
    assert f"el visor {UI} no está disponible (¿hay otra copia en marcha?): " in second.stderr, second.stderr
    assert first.alive()
    assert a.status_json()["state"] == "conectado"
    assert a.ns.link_exists(a.ifname)


def test_ctrl_c_answers_requests_in_flight_and_removes_the_interface(world):
    a = world.node("a")
    a.state.mkdir(parents=True)
    a.kavo("set-password", *a.common(), "-password-stdin", input="clave-visor\n")
    proc = a.start(create=True)
    a.wait_connected()
    assert a.ns.link_exists(a.ifname)

    # A wrong password is answered only after a 400 ms pause: the interrupt lands inside it.
    slow = a.ns.spawn(*curl_args("POST", "/api/login", {"Host": UI, "X-KAVO": "1"},
                                 json.dumps({"password": "mala"})), log="curl-login")
    wait_until(lambda: a.ns.run("ss", "-Htn", "state", "established", "sport = :7781").stdout.strip(), 5,
               "the login request to reach the panel")
    proc.popen.send_signal(signal.SIGINT)
    assert proc.wait(timeout=15) == 0
    assert slow.wait(timeout=15) == 0
    answer = parse_curl(Path(slow.log_path).read_text())
    assert answer.status == 401 and answer.json() == {"error": "Contraseña incorrecta"}
    assert "cerrando…" in proc.log()
    assert not a.ns.link_exists(a.ifname)

    # Started again for the network it is already in, it reconnects without a new join.
    token = json.loads((a.state / "config.json").read_text())["token"]
    a.start()
    a.wait_connected()
    assert json.loads((a.state / "config.json").read_text())["token"] == token


def test_set_password_offline_then_online(world):
    a = world.node("a")
    a.state.mkdir(parents=True)
    password_file = a.state / "clave.txt"
    password_file.write_text("primera-clave\r\n")
    # No node runs: the hash goes straight into config.json.
    a.kavo("set-password", *a.common(), "-password-file", str(password_file))
    assert not password_file.exists()
    assert json.loads((a.state / "config.json").read_text())["panel_hash"].startswith("$2a$10$")

    a.start(join=False)
    assert a.page("GET", "/api/state").json() == {"logged_in": False, "needs_setup": False, "version": "0.5.2",
                                                  "os": "linux"}
    first = a.login("primera-clave")
    assert first.status == 200
    session = session_of(first)

    # Now the node runs: it takes the new password at once and ends every session.
    short = a.kavo("set-password", *a.common(), "-password-stdin", input="corta\n", check=False)
    assert short.returncode == 1 and "la contraseña debe tener al menos 6 caracteres" in short.stderr
    saved = a.kavo("set-password", *a.common(), "-password-stdin", input="segunda-clave\n")
    assert saved.stdout == "Contraseña del visor guardada.\n"
    assert a.page("GET", "/api/status", session=session).status == 401
    assert a.login("primera-clave").status == 401
    assert a.login("segunda-clave").status == 200


def test_panel_guards_over_real_http(world):
    a = world.node("a")
    # The shipped program takes no setting for tests from its environment: this variable, which
    # once shortened the sessions, must leave them at their eight hours.
    a.env["KAVO_TEST_SESSION_SECONDS"] = "2"
    a.state.mkdir(parents=True)
    a.kavo("set-password", *a.common(), "-password-stdin", input="clave-visor\n")
    a.start(join=False)
    key = a.admin_key()

    refused = a.http("GET", "/", {"Host": "evil.example:7781"})
    assert (refused.status, refused.body) == (403, "host no permitido\n")
    assert a.http("GET", "/", {"Host": "LOCALHOST:7781"}).status == 200
    bare = a.http("GET", "/api/state")
    assert (bare.status, bare.body) == (403, "prohibido\n")

    wrong_key = key[:-1] + ("0" if key[-1] != "0" else "1")
    assert a.http("GET", "/api/status", {"X-KAVO-Admin": wrong_key}).status == 401
    denied = a.http("POST", "/api/admin/password", {"X-KAVO-Admin": wrong_key}, json.dumps({"password": "x" * 8}))
    assert (denied.status, denied.json()) == (403, {"error": "solo para administración local"})
    ok = a.http("GET", "/api/status", {"X-KAVO-Admin": key})
    assert ok.status == 200 and ok.header("cache-control") == "no-store"

    # A session outlives the two seconds that variable asks for (its expiry is tested in process,
    # on the panel's own clock and lifetime options).
    session = session_of(a.login("clave-visor"))
    assert a.page("GET", "/api/status", session=session).status == 200
    time.sleep(3)
    assert a.page("GET", "/api/status", session=session).status == 200

    # Five wrong passwords block even the right one.
    for _ in range(5):
        assert a.login("mala").status == 401
    blocked = a.login("clave-visor")
    assert (blocked.status, blocked.json()) == (429, {"error": "Demasiados intentos. Espera 5 minutos."})


class Terminal:
    """A program on a terminal of its own (a pty): what it shows, and keys typed into it."""

    def __init__(self, argv: list[str]):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp(argv[0], argv)
        self.screen = b""  # everything the terminal showed
        self.seen = 0  # how much of it the test has looked at

    def expect(self, text: str) -> None:
        deadline = time.monotonic() + 10
        while (at := self.screen.find(text.encode(), self.seen)) < 0:
            assert time.monotonic() < deadline, f"no {text!r} on the terminal: {self.screen.decode(errors='replace')}"
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                try:
                    self.screen += os.read(self.fd, 4096)
                except OSError:
                    pass
        self.seen = at + len(text.encode())

    def type(self, line: str) -> None:
        os.write(self.fd, line.encode() + b"\r")

    def exit_code(self) -> int:
        _, status = os.waitpid(self.pid, 0)
        try:
            self.screen += os.read(self.fd, 65536)
        except OSError:
            pass
        return os.waitstatus_to_exitcode(status)


def test_set_password_asks_twice_on_the_terminal(tmp_path, bin_path):
    """Without a file or standard input, set-password asks on the terminal, without echo, until
    both entries agree and are long enough."""
    if os.geteuid() != 0:
        pytest.skip("set-password needs root on Linux")
    kavo = bin_path("kavo")
    state = tmp_path / "state"
    term = Terminal([str(kavo), "set-password", "-state", str(state), "-ui", "127.0.0.1:1"])
    term.expect("Contraseña del visor de Solvane VPN")
    for typed, answer in (("corta", "La contraseña debe tener al menos 6 caracteres."),
                          ("larga-clave", None), ("otra-clave", "Las contraseñas no coinciden."),
                          ("larga-clave", None), ("larga-clave", "Contraseña del visor guardada.")):
        term.expect("contraseña: ")
        term.type(typed)
        if answer:
            term.expect(answer)
    assert term.exit_code() == 0
    # Nothing typed was echoed.
    assert not any(word in term.screen for word in (b"corta", b"larga-clave", b"otra-clave")), term.screen
    stored = json.loads((state / "config.json").read_text())["panel_hash"]
    assert stored.startswith("$2a$10$")


def test_the_node_joins_its_own_default_server_from_the_command_line_and_the_viewer(world):
    """A node started with -server joins there again after leaving, without naming a server:
    from kavo join and from the viewer page's own request."""
    a = world.node("a")
    a.state.mkdir(parents=True)
    a.kavo("set-password", *a.common(), "-password-stdin", input="clave-visor\n")
    a.start(create=True)
    assert a.wait_connected()["server"] == API
    assert a.status_json()["default_server"] == API

    # The help of join names the node's default.
    helped = a.kavo("join", *a.common(), "-h")
    assert f"Sin -server, el alta va al servidor por defecto de este equipo: {API}\n" in helped.stderr

    a.kavo("leave", *a.common())
    password_file = world.tmp / "red.txt"
    password_file.write_text(NETWORK_PASSWORD + "\n")
    joined = a.kavo("join", *a.common(), "-network", NETWORK, "-password-file", str(password_file), "-name", "a")
    assert joined.stdout.startswith(f'Conectado a "{NETWORK}" como a ('), joined
    assert a.status_json()["server"] == API
    assert password_file.read_text() == NETWORK_PASSWORD + "\n", "the password file stays"

    # The viewer's join names no server at all.
    a.kavo("leave", *a.common())
    session = session_of(a.login("clave-visor"))
    page = a.page("GET", "/api/status", session=session).json()
    assert (page["network"], page["default_server"]) == ("", API)
    answer = a.page("POST", "/api/join", json.dumps({"network": NETWORK, "password": NETWORK_PASSWORD,
                                                     "create": False}), session=session)
    assert answer.status == 200, answer
    assert (answer.json()["server"], answer.json()["network"]) == (API, NETWORK)
    assert json.loads((a.state / "config.json").read_text())["server"] == API


def test_the_network_password_stays_off_the_command_line(world):
    """kavo run with -password-file: no process listing shows the password; kavo join asks for it
    on the terminal without echo, or reads it from standard input."""
    a, b = world.node("a"), world.node("b")
    a.start(create=True)
    a.wait_connected()

    password_file = world.tmp / "red.txt"
    password_file.write_text(NETWORK_PASSWORD + "\n")
    run = b.ns.spawn(binary("kavo"), "run", "-state", b.state, "-ui", UI, "-if", b.ifname, "-nobrowser",
                     "-server", API, "-name", "b", "-network", NETWORK, "-password-file", password_file,
                     log="kavo-b")
    run.wait_log(r"visor en http://127\.0\.0\.1:7781/", timeout=15)
    b.wait_connected()
    cmdline = Path(f"/proc/{run.pid}/cmdline").read_bytes()
    assert b"kavo" in cmdline and str(password_file).encode() in cmdline
    assert NETWORK_PASSWORD.encode() not in cmdline
    listing = b.ns.run("ps", "-o", "args=", "-p", str(run.pid)).stdout
    assert "-password-file" in listing and NETWORK_PASSWORD not in listing, listing

    b.kavo("leave", *b.common())
    piped = b.kavo("join", *b.common(), "-network", NETWORK, "-password-stdin", input=NETWORK_PASSWORD + "\n")
    assert piped.stdout.startswith(f'Conectado a "{NETWORK}"'), piped

    b.kavo("leave", *b.common())
    term = Terminal(b.ns.argv([binary("kavo"), "join", *b.common(), "-network", NETWORK]))
    term.expect(f"Contraseña de la red «{NETWORK}»")
    term.expect("Contraseña: ")
    term.type(NETWORK_PASSWORD)
    term.expect(f'Conectado a "{NETWORK}"')
    assert term.exit_code() == 0
    assert NETWORK_PASSWORD.encode() not in term.screen, term.screen
    assert b.status_json()["state"] == "conectado"
