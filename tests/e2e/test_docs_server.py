"""docs/servidor.md against the program: its options table names every flag of kavo-coord -h
(but the test-only ones) with the same default; its systemd unit is the one in dist/linux, and its
settings for HTTPS on 443 pass `systemd-analyze verify` and start a server that serves HTTPS on
443; its backup command copies a running server's database into one a server starts from with the
same networks; and its nginx example, as a host would copy it, is accepted by Debian's nginx
(`nginx -t`) and, run in front of kavo-coord, passes the /api/relay upgrade through: a node that
joined through the proxy gets "101 Switching Protocols" for its relay tunnel, while every path
outside /api/ gets 404. Without the Upgrade and Connection headers kavo-coord would answer 400, so
the answer shows the headers got through.

A node behind that nginx with kavo-coord stopped reads the status line of nginx's 502, never its
page.

Only the certificate paths of the example are replaced, by a certificate made for the test (for
127.0.0.1, where the test's client reaches nginx)."""

from __future__ import annotations

import base64
import json
import os
import re
import shlex
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

import netns
from test_node import Node

pytestmark = pytest.mark.docs

REPO = Path(__file__).resolve().parents[2]
GUIDE = REPO / "docs/servidor.md"
HOST = "coord.ejemplo.es"


def nginx_example() -> str:
    blocks = re.findall(r"^```nginx\n(.*?)^```", GUIDE.read_text(), re.S | re.M)
    assert len(blocks) == 1, "docs/servidor.md must hold exactly one nginx example"
    return blocks[0]


def nginx_config(folder: Path, cert: Path, key: Path) -> Path:
    """A whole nginx configuration around the example, with everything nginx writes kept in folder."""
    site = nginx_example()
    site = re.sub(r"ssl_certificate\s+\S+;", f"ssl_certificate {cert};", site)
    site = re.sub(r"ssl_certificate_key\s+\S+;", f"ssl_certificate_key {key};", site)
    assert str(cert) in site and str(key) in site, "the example names no certificate to replace"
    (folder / "site.conf").write_text(site)
    main = folder / "nginx.conf"
    main.write_text(textwrap.dedent(f"""\
        daemon off;
        pid {folder}/nginx.pid;
        error_log {folder}/error.log info;
        events {{}}
        http {{
            access_log {folder}/access.log;
            client_body_temp_path {folder}/body;
            proxy_temp_path {folder}/proxy;
            fastcgi_temp_path {folder}/fastcgi;
            uwsgi_temp_path {folder}/uwsgi;
            scgi_temp_path {folder}/scgi;
            include {folder}/site.conf;
        }}
        """))
    return main


# Runs inside the server's namespace: joins a network through the proxy, then asks for the relay
# upgrade with the token it got, and prints the status line of that answer.
CLIENT = textwrap.dedent("""\
    import json, socket, ssl, sys
    host = sys.argv[1]
    ctx = ssl.create_default_context(cafile=sys.argv[2])

    def exchange(request):
        raw = socket.create_connection(("127.0.0.1", 443), timeout=10)
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            s.sendall(request.encode())
            data = b""
            while b"\\r\\n\\r\\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            head, _, body = data.partition(b"\\r\\n\\r\\n")
            if b"Content-Length" in head:
                length = int(head.split(b"Content-Length: ")[1].split(b"\\r\\n")[0])
                while len(body) < length:
                    body += s.recv(4096)
            return head.decode(), body

    join = json.dumps({"network": "Red del proxy", "password": "clave-larga", "create": True,
                       "pubkey": sys.argv[3], "name": "equipo", "os": "linux"})
    head, body = exchange(f"POST /api/join HTTP/1.1\\r\\nHost: {host}\\r\\nContent-Type: application/json\\r\\n"
                          f"Content-Length: {len(join)}\\r\\nConnection: close\\r\\n\\r\\n{join}")
    assert head.startswith("HTTP/1.1 200"), head + body.decode()
    token = json.loads(body)["token"]
    head, _ = exchange(f"GET /api/relay HTTP/1.1\\r\\nHost: {host}\\r\\nConnection: Upgrade\\r\\n"
                       f"Upgrade: kavo-relay\\r\\nAuthorization: Bearer {token}\\r\\n\\r\\n")
    print(head.splitlines()[0])
    # Paths outside the API, each with the status line of its answer.
    for path in ["/", "/index.html", "/admin/revoke"]:
        head, _ = exchange(f"GET {path} HTTP/1.1\\r\\nHost: {host}\\r\\nConnection: close\\r\\n\\r\\n")
        print(path, head.splitlines()[0])
    """)


@pytest.fixture
def nginx():
    path = shutil.which("nginx") or "/usr/sbin/nginx"
    if not Path(path).exists():
        pytest.skip("nginx is not installed")
    return path


def test_nginx_accepts_the_example(nginx, tmp_path):
    _, cert, key = netns.make_test_certs(tmp_path / "certs", "127.0.0.1")
    conf = nginx_config(tmp_path, cert, key)
    res = netns._run([nginx, "-t", "-q", "-c", str(conf)], check=False)
    assert res.returncode == 0, res.stderr


def test_nginx_example_passes_the_relay_upgrade(lab, nginx, bin_path, tmp_path):
    root, cert, key = netns.make_test_certs(tmp_path / "certs", "127.0.0.1")
    srv = lab.namespace("srv")
    coord = srv.spawn(bin_path("kavo-coord"), "-http", "127.0.0.1:8080", "-udp", "127.0.0.1:8081")
    coord.wait_log("kavo-coord: API HTTP")
    proxy = srv.spawn(nginx, "-c", str(nginx_config(tmp_path, cert, key)), log="nginx")
    netns.wait_until(lambda: srv.run("ss", "-Hltn", "sport = :443").stdout.strip(), 10, "nginx to listen")

    pubkey = base64.b64encode(bytes(range(32))).decode()
    res = srv.run("python3", "-c", CLIENT, HOST, str(root), pubkey, check=False)
    assert res.returncode == 0, res.stderr + proxy.log()
    relay, *outside = res.stdout.strip().splitlines()
    assert relay == "HTTP/1.1 101 Switching Protocols", res.stdout
    assert outside == [f"{path} HTTP/1.1 404 Not Found" for path in ["/", "/index.html", "/admin/revoke"]]


def help_flags(coord: Path) -> dict[str, str | None]:
    """The flags kavo-coord -h lists, each with its default (None without one), but the test-only
    ones (their help ends in "(pruebas)")."""
    text = netns._run([str(coord), "-h"], check=False)
    flags: dict[str, str | None] = {}
    for m in re.finditer(r"^  -(\S+)(?: \S+)?\n\s+(.*)$", text.stdout + text.stderr, re.M):
        name, description = m.group(1), m.group(2)
        if "(pruebas)" in description:
            continue
        default = re.search(r'\(por defecto: "?([^")]*)"?\)$', description)
        flags[name] = default.group(1) if default else None
    return flags


def guide_flags() -> dict[str, str | None]:
    """The flags of the options table of docs/servidor.md, each with the default it gives."""
    flags: dict[str, str | None] = {}
    for row in re.findall(r"^\| (`-.*?) \| (.*?) \|", GUIDE.read_text(), re.M):
        default = re.fullmatch(r"`([^`]*)`", row[1])
        for name in re.findall(r"`-([\w-]+)`", row[0]):
            flags[name] = default.group(1) if default else None
    return flags


def test_options_table_lists_every_flag_with_its_default(bin_path):
    flags = help_flags(bin_path("kavo-coord"))
    assert "http" in flags, "kavo-coord -h lists no flags"
    assert guide_flags() == flags


def test_version_option_prints_what_the_guide_shows(bin_path):
    """kavo-coord -version answers as kavo version does, with the version the guide names."""
    version = re.search(r'set\(KAVO_VERSION "(.*)"\)', (REPO / "CMakeLists.txt").read_text()).group(1)
    shown = re.search(r"^\| `-version` \|.*\(`([^`]*)`\)", GUIDE.read_text(), re.M)
    assert shown, "the options table does not show what -version prints"
    for spelling in ("-version", "--version"):
        res = netns._run([str(bin_path("kavo-coord")), spelling], check=False)
        assert (res.returncode, res.stdout, res.stderr) == (0, f"Solvane VPN {version}\n", "")
        assert res.stdout == shown.group(1) + "\n"


def ini_blocks() -> list[str]:
    """The systemd files of the guide: the unit (it starts with [Unit]), then the settings for
    HTTPS on 443."""
    blocks = re.findall(r"^```ini\n(.*?)^```", GUIDE.read_text(), re.S | re.M)
    assert [b.split("\n", 1)[0] for b in blocks] == ["[Unit]", "[Service]"], blocks
    return blocks


def settings(text: str) -> list[str]:
    """A unit's lines but comments and blank ones."""
    return [line for line in text.splitlines() if line.strip() and not line.startswith("#")]


UNIT_TEMPLATE = REPO / "dist/linux/kavo-coord.service.in"


def test_guide_unit_is_the_packaged_one():
    template = UNIT_TEMPLATE.read_text().replace("@KAVO_EXE@", "/usr/local/bin/kavo-coord")
    assert settings(ini_blocks()[0]) == settings(template)


def test_guide_https_settings_verify_and_serve_https_on_443(lab, bin_path, tmp_path):
    """The unit with the guide's settings added, as `systemctl edit` adds them, passes
    `systemd-analyze verify`; the command line those settings give starts a server with HTTPS on
    443 from the certificate systemd hands over (%d, the credentials folder)."""
    coord = str(bin_path("kavo-coord"))
    override = ini_blocks()[1]
    if shutil.which("systemd-analyze"):
        unit = tmp_path / "kavo-coord.service"
        unit.write_text(UNIT_TEMPLATE.read_text().replace("@KAVO_EXE@", coord) + "\n" +
                        override.replace("/usr/bin/kavo-coord", coord))
        res = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True,
                             env={**os.environ, "MANPATH": str(REPO / "dist/man")}, timeout=60)
        assert (res.returncode, res.stdout + res.stderr) == (0, ""), res.stdout + res.stderr

    credentials = tmp_path / "credentials"
    _, cert, key = netns.make_test_certs(tmp_path / "certs", "127.0.0.1")
    credentials.mkdir()
    names = dict(re.findall(r"^LoadCredential=([\w-]+):(\S+)$", override, re.M))
    assert set(names) == {"tls-cert", "tls-key"}, override
    shutil.copy(cert, credentials / "tls-cert")
    shutil.copy(key, credentials / "tls-key")
    command = [line for line in settings(override) if line.startswith("ExecStart=")][-1].removeprefix("ExecStart=")
    args = shlex.split(command.replace("%d", str(credentials)))
    assert args[0] == "/usr/bin/kavo-coord"
    args = [coord, *(str(tmp_path / "estado.db") if a.startswith("/var/lib/") else a for a in args[1:])]
    server = lab.namespace("srv").spawn(*args)
    server.wait_log("kavo-coord: API HTTPS en el puerto 443, UDP en el puerto 8081")


def join_answer(ns, port: int, network: str, password: str, create: bool) -> tuple[int, str]:
    """The status and body kavo-coord at 127.0.0.1:port gives a join of a made-up node."""
    body = json.dumps({"network": network, "password": password, "create": create,
                       "pubkey": base64.b64encode(bytes(range(32))).decode(), "name": "equipo", "os": "linux"})
    res = ns.run("curl", "-s", "-w", "\n%{http_code}", "--data-binary", body, f"http://127.0.0.1:{port}/api/join")
    text, _, code = res.stdout.rpartition("\n")
    return int(code), text


def test_backup_command_copies_a_running_server(lab, bin_path, tmp_path):
    m = re.search(r"^(?:sudo )?sqlite3 (\S+) \"\.backup '(\S+)'\"$", GUIDE.read_text(), re.M)
    assert m, "docs/servidor.md shows no sqlite3 backup command"
    if not shutil.which("sqlite3"):
        pytest.skip("sqlite3 is not installed")
    live, copy = tmp_path / "estado.db", tmp_path / "copia.db"
    srv = lab.namespace("srv")
    server = srv.spawn(bin_path("kavo-coord"), "-http", "127.0.0.1:8080", "-udp", "127.0.0.1:8081",
                       "-state", live)
    server.wait_log("kavo-coord: API HTTP")
    assert join_answer(srv, 8080, "Red copiada", "clave-larga", True)[0] == 200

    # The guide's command, on its own paths, while the server runs.
    command = m.group(0).removeprefix("sudo ").replace(m.group(1), str(live)).replace(m.group(2), str(copy))
    res = srv.run("sh", "-c", command, check=False)
    assert res.returncode == 0, res.stderr

    restored = srv.spawn(bin_path("kavo-coord"), "-http", "127.0.0.1:9080", "-udp", "127.0.0.1:9081",
                         "-state", copy, log="restored")
    restored.wait_log("kavo-coord: API HTTP")
    # The network is in the copy: a wrong password is refused as such, not as an unknown network.
    code, body = join_answer(srv, 9080, "Red copiada", "otra-clave", False)
    assert (code, json.loads(body)["error"]) == (403, "contraseña de la red incorrecta")


def test_a_node_behind_the_proxy_of_a_stopped_server_shows_no_page_of_it(lab, nginx, bin_path, tmp_path):
    """kavo-coord stopped behind the example's nginx: nginx answers the node's every request with
    its own HTML page for 502. The node's status gives the status line, never the page, and blames
    no firewall for the silent UDP, since the server's HTTPS does not answer either."""
    root, cert, key = netns.make_test_certs(tmp_path / "certs", "127.0.0.1")
    srv = lab.namespace("srv")
    coord = srv.spawn(bin_path("kavo-coord"), "-http", "127.0.0.1:8080", "-udp", "127.0.0.1:8081")
    coord.wait_log("kavo-coord: API HTTP")
    srv.spawn(nginx, "-c", str(nginx_config(tmp_path, cert, key)), log="nginx")
    netns.wait_until(lambda: srv.run("ss", "-Hltn", "sport = :443").stdout.strip(), 10, "nginx to listen")

    node = Node(lab, srv, "equipo", tmp_path / "equipo", lab.unique("kv"), "127.0.0.1",
                env={"SSL_CERT_FILE": str(root)})
    node.start("-server", "https://127.0.0.1", create=True)
    node.wait_connected()
    coord.stop()

    def tunnel_refused():
        s = node.status_json()
        return s if "Respaldo HTTPS" in s.get("warning", "") else None
    status = netns.wait_until(tunnel_refused, 60, "the tunnel's refusal in the status")
    assert status["error"] == "502 Bad Gateway"
    assert status["warning"].endswith("Respaldo HTTPS: el servidor no acepta el túnel HTTPS: 502 Bad Gateway")
    assert "cortafuegos" not in status["warning"]
    shown = json.dumps(status, ensure_ascii=False) + node.kavo("status", *node.common()).stdout
    assert "html" not in shown.lower() and "nginx" not in shown, shown
