"""Every example of the user's guide, docs/guia.md, run against real nodes in network namespaces,
so that the guide says what the program prints.

An example is a line of a ```console block that starts with "$ " (Linux) or "> " (Windows); the
lines under it, up to the next example, are the first lines the command must print (standard
output and error together). In those lines a leading log time stamp matches any time, and a final
"…" stands for the rest of the line. A command shown with no lines under it must print nothing.

Each example runs with the Linux kavo: ".\\kavo.exe" is kavo, "sudo" is dropped (the tests run as
root), each command but version and help gets the node's -state, run gets an interface name of
this test run (-if), and run and join get the lab's server with -server. The default interface
name "SolvaneVPN", in a command or in the lines under it, stands for that name of the test run. CASES gives each example the scene it needs: which nodes are running and
joined, on which node it runs, and whether it runs as an unprivileged user. The guide and the
table must name the same examples, so a new example needs a row here. An example that names red.txt,
the file with the network password, runs in a folder that holds it."""

from __future__ import annotations

import json
import re
import signal
from dataclasses import dataclass
from pathlib import Path

import pytest

from netns import Lab, binary, wait_until
from test_node import API, SERVER_IP, UI, Node

pytestmark = pytest.mark.docs

REPO = Path(__file__).resolve().parents[2]
GUIDE = REPO / "docs/guia.md"
NETWORK = "Casa"
NETWORK_PASSWORD = "contraseña-de-la-red"  # the password the guide's examples use
DEFAULT_IF = "SolvaneVPN"
STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


@dataclass(frozen=True)
class Example:
    command: str  # as the guide writes it, without the prompt
    lines: tuple[str, ...]  # what the guide shows under it
    where: int  # line number in the guide

    @property
    def key(self) -> tuple[str, str]:
        return self.command, self.lines[0] if self.lines else ""


def guide_examples() -> list[Example]:
    examples: list[Example] = []
    text = GUIDE.read_text().splitlines()
    in_block = False
    current: tuple[str, list[str], int] | None = None

    def close():
        if current:
            examples.append(Example(current[0], tuple(current[1]), current[2]))

    for number, line in enumerate(text, 1):
        if line.startswith("```"):
            if in_block:
                close()
                current = None
            in_block = line == "```console"
            continue
        if not in_block:
            continue
        if line.startswith(("$ ", "> ")):
            close()
            current = (line[2:], [], number)
        elif current:
            current[1].append(line)
    return examples


@dataclass(frozen=True)
class Scene:
    joined: tuple[str, ...] = ()  # nodes running and joined to "Casa", in this order (the first creates it)
    running: tuple[str, ...] = ()  # nodes running without a network
    on: str = "portatil"  # the node the example runs on
    user: bool = False  # run as an unprivileged user
    direct: bool = False  # wait until every joined node has a direct path to the others
    server_down: bool = False  # the server stops before the example
    revoked: bool = False  # the server ends the membership of the node the example runs on
    stopped: bool = False  # the node the example runs on stops before it
    long_running: bool = False  # the example keeps running: read its first lines, then stop it


WINDOWS_JOIN = ".\\kavo.exe join -network \"Casa\" -password-file red.txt -create -name portatil"
LINUX_RUN = "sudo kavo run -network \"Casa\" -password-file red.txt -name sobremesa -nobrowser"
JOIN = "sudo kavo join -network \"Casa\" -password-file red.txt"
BOTH = ("portatil", "sobremesa")

CASES: dict[tuple[str, str], Scene] = {
    (WINDOWS_JOIN, "Conectado a \"Casa\" como portatil (10.77.0.1)"): Scene(running=("portatil",)),
    (".\\kavo.exe status", "Estado: conectado   Red: Casa   Equipo: portatil (10.77.0.1)"):
        Scene(joined=BOTH, direct=True),
    (".\\kavo.exe leave", "Este equipo ha salido de la red."): Scene(joined=("portatil",)),
    ("printf '%s\\n' 'contraseña-del-visor' | sudo kavo set-password -password-stdin",
     "Contraseña del visor guardada."): Scene(),
    ("printf '%s\\n' 'contraseña-nueva' | sudo kavo set-password -password-stdin",
     "Contraseña del visor guardada."): Scene(joined=("portatil",)),
    (LINUX_RUN, "2026/12/20 10:00:00 Solvane VPN 0.5.2: visor en http://127.0.0.1:7781/"):
        Scene(joined=("portatil",), on="sobremesa", long_running=True),
    ("sudo kavo status", "Estado: conectado   Red: Casa   Equipo: sobremesa (10.77.0.2)"):
        Scene(joined=BOTH, on="sobremesa", direct=True),
    ("kavo version", "Solvane VPN 0.5.2"): Scene(),
    ("sudo kavo join -network \"Casa\" -password-file red.txt -name sobremesa",
     "Conectado a \"Casa\" como sobremesa (10.77.0.2)"):
        Scene(joined=("portatil",), running=("sobremesa",), on="sobremesa"),
    ("sudo wg show SolvaneVPN", "interface: SolvaneVPN"): Scene(joined=("portatil",)),
    ("sudo kavo metrics", "# HELP kavo_connection_state Estado de la conexión: 1 en el estado actual."):
        Scene(joined=("portatil",)),
    ("kavo run -nobrowser", "2026/12/20 10:00:00 error: hay que ejecutarlo como administrador (root) para crear "
     "la interfaz de red virtual"): Scene(user=True),
    ("kavo status", "2026/12/20 10:00:00 error: hay que ejecutarlo como administrador (root)"):
        Scene(joined=("portatil",), user=True),
    ("sudo kavo status", "2026/12/20 10:00:00 error: el servicio Solvane VPN no está en marcha"):
        Scene(joined=("portatil",), stopped=True),
    ("sudo kavo status", "2026/12/20 10:00:00 error: no se puede leer la clave de administración (¿está el "
     "servicio en marcha?): …"): Scene(),
    (JOIN, "2026/12/20 10:00:00 error: no se puede contactar con el servidor: …"):
        Scene(running=("portatil",), server_down=True),
    ("printf '%s\\n' 'otra-contraseña' | sudo kavo join -network \"Casa\" -password-stdin",
     "2026/12/20 10:00:00 error: contraseña de la red incorrecta"):
        Scene(joined=("portatil",), running=("sobremesa",), on="sobremesa"),
    ("sudo kavo status", "Estado: error   Red: Casa   Equipo: portatil (10.77.0.1)"):
        Scene(joined=("portatil",), revoked=True),
}

EXAMPLES = guide_examples()


def test_every_example_of_the_guide_has_a_scene():
    keys = [e.key for e in EXAMPLES]
    assert len(keys) == len(set(keys)), "two examples of the guide are the same"
    assert sorted(keys) == sorted(CASES), "the guide's examples and CASES differ"


class Stage:
    """The switch, the server (with its admin route, reachable from its own loopback) and the
    guide's two nodes, "portatil" and "sobremesa", each in its namespace."""

    def __init__(self, lab: Lab, tmp: Path):
        self.lab = lab
        switch = lab.namespace("sw")
        bridge = lab.bridge(switch)
        self.server_ns = lab.namespace("srv")
        lab.attach(self.server_ns, switch, bridge, [f"{SERVER_IP}/24"])
        self.server = self.server_ns.spawn(binary("kavo-coord"), "-http", "0.0.0.0:8080", "-udp",
                                           f"{SERVER_IP}:8081", "-admin", log="kavo-coord")
        self.server.wait_log(r"kavo-coord: API HTTP", timeout=10)
        self.nodes: dict[str, Node] = {}
        for i, name in enumerate(BOTH):
            ns = lab.namespace(name)
            ip = f"10.99.0.{i + 2}"
            lab.attach(ns, switch, bridge, [f"{ip}/24"])
            # Interface names of this run: a node's configuration socket lives in the shared
            # /var/run/wireguard, named after its interface.
            self.nodes[name] = Node(lab, ns, name, tmp / name, lab.unique("kv"), ip)

    def start(self, node: Node, *join: str) -> None:
        node.proc = node.ns.spawn(binary("kavo"), "run", "-state", node.state, "-ui", UI, "-if", node.ifname,
                                  "-nobrowser", "-server", API, "-name", node.name, *join, log=f"kavo-{node.name}")
        node.proc.wait_log(r"visor en http://127\.0\.0\.1:7781/", timeout=15)

    def set_up(self, scene: Scene) -> Node:
        for i, name in enumerate(scene.joined):
            node = self.nodes[name]
            self.start(node, "-network", NETWORK, "-password", NETWORK_PASSWORD, *(["-create"] if i == 0 else []))
            node.wait_connected()
        for name in scene.running:
            self.start(self.nodes[name])
        if scene.direct:
            for node in (self.nodes[name] for name in scene.joined):
                def all_direct(node=node):
                    peers = node.status_json().get("peers", [])
                    return peers and all(p.get("path") == "directo" for p in peers)
                wait_until(all_direct, 30, f"{node.name} to find its direct paths")
        on = self.nodes[scene.on]
        if scene.revoked:
            node_id = json.loads((on.state / "config.json").read_text())["node_id"]
            self.server_ns.run("curl", "-sf", "-X", "POST", "--data-binary", json.dumps({"node_id": node_id}),
                               "http://127.0.0.1:8080/admin/revoke")
            wait_until(lambda: on.status_json().get("state") == "error", 20, "the node to see its membership end")
        if scene.server_down:
            self.server.stop()
        if scene.stopped:
            on.proc.stop(signal.SIGINT)
        return on


def command_line(example: Example, node: Node) -> str:
    """The example as the test runs it (see the module's description)."""
    kavo = str(binary("kavo"))

    def rewrite(m: re.Match) -> str:
        word = m.group(1)
        if word in ("version", "help"):
            return f"{kavo} {word}"
        extra = f" -state {node.state} -ui {UI}"
        if word == "run":
            extra += f" -if {node.ifname}"
        if word in ("run", "join"):
            extra += f" -server {API}"
        return f"{kavo} {word}{extra}"

    cmd = re.sub(r"\bsudo ", "", example.command).replace(DEFAULT_IF, node.ifname)
    return re.sub(r"(?:\.\\)?\bkavo(?:\.exe)? ([a-z-]+)", rewrite, cmd)


def matches(expected: str, actual: str) -> bool:
    if STAMP.match(expected):
        if not STAMP.match(actual):
            return False
        expected, actual = STAMP.sub("", expected), STAMP.sub("", actual)
    if expected.endswith("…"):
        return actual.startswith(expected[:-1])
    return actual == expected


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"line {e.where}: {e.command}" for e in EXAMPLES])
def test_guide_example(example, lab, tmp_path, bin_path):
    bin_path("kavo"), bin_path("kavo-coord")
    scene = CASES.get(example.key)
    if scene is None:
        pytest.fail(f"no scene in CASES for the example at line {example.where} of the guide")
    stage = Stage(lab, tmp_path)
    node = stage.set_up(scene)
    node.state.mkdir(parents=True, exist_ok=True)
    cmd = command_line(example, node)
    if "red.txt" in cmd:
        (tmp_path / "red.txt").write_text(NETWORK_PASSWORD + "\n")
        cmd = f"cd {tmp_path} && {cmd}"

    argv = ["sh", "-c", f"{cmd} 2>&1"]
    if scene.user:
        argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *argv]
    if scene.long_running:
        proc = node.ns.spawn(*argv, log="example")
        wait_until(lambda: len(proc.log().splitlines()) >= len(example.lines) or not proc.alive(), 20,
                   "the example's first lines")
        output, code = proc.log(), 0 if proc.alive() else proc.wait()
        proc.stop()
    else:
        res = node.ns.run(*argv, check=False, timeout=60)
        output, code = res.stdout, res.returncode

    got = output.splitlines()
    if not example.lines:
        assert output == "" and code == 0, f"{cmd}\nexited {code}:\n{output}"
        return
    assert len(got) >= len(example.lines), f"{cmd}\nprinted:\n{output}"
    for want, line in zip(example.lines, got):
        want = want.replace(DEFAULT_IF, node.ifname)
        assert matches(want, line), f"{cmd}\nthe guide shows {want!r}, the program printed {line!r}"
    failing = " error: " in example.lines[0]
    assert (code != 0) == failing, f"{cmd}\nexited {code}:\n{output}"
