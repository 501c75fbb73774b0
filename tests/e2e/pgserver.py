"""A throwaway PostgreSQL server from Debian's packages, for tests: initdb makes its cluster in a
temporary folder and it listens only on a Unix socket there (no TCP). PostgreSQL refuses to run as
root, so when the tests run as root the server runs as `nobody`, which owns the folder."""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path


def bin_dir() -> Path | None:
    """The programs of the newest installed PostgreSQL, if any."""
    found = [Path(p).parent for p in glob.glob("/usr/lib/postgresql/*/bin/initdb")]
    found = [p for p in found if (p / "pg_ctl").exists()]
    return max(found, key=lambda p: int(p.parent.name), default=None)


class PgServer:
    def __init__(self, bin: Path):
        self.bin = bin
        self.dir = Path(tempfile.mkdtemp(prefix="kavo-pg-"))
        self.started = False
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)

    def _run(self, tool: str, *args: str) -> None:
        prefix = ["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 else []
        subprocess.run(prefix + [str(self.bin / tool), *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=120)

    def start(self) -> "PgServer":
        self._run("initdb", "-D", f"{self.dir}/data", "-U", "kavo", "-A", "trust", "-E", "UTF8", "--no-sync")
        self._run("pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/server.log", "-w",
                  "-o", f"-c listen_addresses='' -k {self.dir} -c fsync=off", "start")
        self.started = True
        return self

    def uri(self, database: str) -> str:
        return f"postgresql://kavo@/{database}?host={self.dir}"

    def create_database(self, name: str) -> str:
        """A new, empty database, and its connection URI."""
        self._run("createdb", "-h", str(self.dir), "-U", "kavo", name)
        return self.uri(name)

    def stop(self) -> None:
        if self.started:
            self._run("pg_ctl", "-D", f"{self.dir}/data", "-m", "immediate", "-w", "stop")
            self.started = False
        shutil.rmtree(self.dir, ignore_errors=True)
