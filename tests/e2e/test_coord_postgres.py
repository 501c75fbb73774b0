"""kavo-coord with its state in PostgreSQL, a server the test starts itself from Debian's packages:
what was answered survives a restart, -import copies an SQLite state into an empty database once,
and two servers on one database serve the same networks.

Runs the server on the host's loopback addresses only; no namespace is needed."""

from __future__ import annotations

import subprocess
import time

import pytest

import pgserver
from test_coord_state import Coord, join_body


@pytest.fixture(scope="module")
def postgres():
    bin = pgserver.bin_dir()
    if bin is None:
        pytest.skip("PostgreSQL no está instalado (no hay /usr/lib/postgresql/*/bin/initdb): "
                    "scripts/bootstrap lo instala")
    server = pgserver.PgServer(bin).start()
    yield server
    server.stop()


def join(coord: Coord, network: str, create: bool, n: int) -> dict:
    body = join_body(create, n)
    body["network"] = network
    status, answer = coord.call("POST", "/api/join", body)
    assert status == 200, answer
    return answer


def maps(coord: Coord, members: list[dict]) -> list[dict]:
    """Each member's map, without what changes by itself (online flags, last registrations) or with the
    server (its UDP port, and the relay session that each server process draws anew)."""
    out = []
    for m in members:
        status, netmap = coord.call("GET", "/api/netmap", token=m["token"])
        assert status == 200, netmap
        netmap.pop("udp_port")
        netmap.pop("relay_auth", None)
        for node in [netmap["self"], *netmap.get("peers", [])]:
            node.pop("online", None)
            node.pop("last_seen", None)
        out.append(netmap)
    return out


def test_a_member_outlives_a_restart_on_postgresql(bin_path, postgres):
    uri = postgres.create_database("reinicio")
    coord = Coord(bin_path("kavo-coord"), uri)
    coord.start()
    try:
        first = join(coord, "Casa", True, 1)
        second = join(coord, "casa", False, 2)
        status, _ = coord.call("POST", "/api/endpoints", {"local_endpoints": ["192.168.1.20:41641"]},
                               token=second["token"])
        assert status == 200
        before = maps(coord, [first, second])
        coord.stop()
        coord.start()
        assert maps(coord, [first, second]) == before
        assert before[0]["peers"][0]["local_eps"] == ["192.168.1.20:41641"]
        # Ids go on from where they were.
        assert join(coord, "Casa", False, 3)["node_id"] > second["node_id"]
    finally:
        coord.stop()


def test_import_copies_an_sqlite_state_once(bin_path, postgres, tmp_path):
    binary = bin_path("kavo-coord")
    sqlite = Coord(binary, tmp_path / "estado.db")
    sqlite.start()
    try:
        members = [join(sqlite, "Casa", True, 1), join(sqlite, "Casa", False, 2), join(sqlite, "Oficina", True, 3)]
        status, _ = sqlite.call("POST", "/api/leave", {}, token=join(sqlite, "Casa", False, 4)["token"])
        assert status == 200
        before = maps(sqlite, members)
    finally:
        sqlite.stop()
    file_before = (tmp_path / "estado.db").read_bytes()

    uri = postgres.create_database("importada")

    def run_import(state: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(binary), "-import", str(tmp_path / "estado.db"), "-state", state],
                              capture_output=True, text=True, timeout=60)

    done = run_import(uri)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"kavo-coord: importadas 2 redes y 3 equipos de {tmp_path / 'estado.db'}\n"
    assert (tmp_path / "estado.db").read_bytes() == file_before

    coord = Coord(binary, uri)
    coord.start()
    try:
        assert maps(coord, members) == before
    finally:
        coord.stop()

    again = run_import(uri)
    assert again.returncode == 1
    assert again.stderr.startswith(f"kavo-coord: no se puede importar {tmp_path / 'estado.db'} en postgresql://kavo@/importada?host=")
    assert again.stderr.endswith(": ya tiene 2 redes; solo se importa en una base de datos vacía\n"), again.stderr

    to_file = run_import(str(tmp_path / "otro.db"))
    assert to_file.returncode == 2
    assert to_file.stderr == ("kavo-coord: -import copia el estado a una base de datos PostgreSQL: dala con "
                              "-state postgresql://…\n")


def within_a_second(what: str, seen) -> None:
    start = time.monotonic()
    while not seen():
        assert time.monotonic() - start < 1, f"{what}: not after 1 s"
        time.sleep(0.01)


def test_a_join_through_one_server_is_in_the_others_maps_within_a_second(bin_path, postgres):
    uri = postgres.create_database("compartida")
    one, other = Coord(bin_path("kavo-coord"), uri), Coord(bin_path("kavo-coord"), uri)
    one.start()
    other.start()
    try:
        first = join(one, "Casa", True, 1)
        within_a_second("a new network's member, at the other server",
                        lambda: other.call("GET", "/api/netmap", token=first["token"])[0] == 200)
        second = join(other, "Casa", False, 2)
        assert second["node_id"] != first["node_id"] and second["ip"] != first["ip"]

        def peers() -> list[int]:
            status, netmap = one.call("GET", "/api/netmap", token=first["token"])
            assert status == 200, netmap
            return [p["id"] for p in netmap.get("peers", [])]

        within_a_second("a member that joined through the other server", lambda: peers() == [second["node_id"]])
    finally:
        one.stop()
        other.stop()
