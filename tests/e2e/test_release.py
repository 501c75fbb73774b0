"""The artifacts of scripts/release as a user gets them: each Debian package (the node's,
solvane-vpn, and the coordination server's, solvane-vpn-coord) passes lintian without an error or
a warning, holds exactly the files it should, installs into a temporary root where its program
runs, and its removal keeps the state folder while purge deletes it; each stripped program carries
a debug link to its debug file; no artifact holds the path it was built in, and SHA256SUMS matches
them all.

The release folder is $KAVO_RELEASE, else $KAVO_BUILD/release (default build/release); the tree
it was built from is $KAVO_RELEASE_SOURCE (default this checkout). Without a release every case is
skipped: scripts/release-check builds one and runs these tests."""

from __future__ import annotations

import io
import os
import re
import shutil
import struct
import subprocess
import tarfile
import zlib
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
RELEASE = Path(os.environ.get("KAVO_RELEASE",
                              Path(os.environ.get("KAVO_BUILD", REPO / "build")) / "release"))
SOURCE = Path(os.environ.get("KAVO_RELEASE_SOURCE", REPO))
VERSION = re.search(r'set\(KAVO_VERSION "(.*)"\)', (REPO / "CMakeLists.txt").read_text()).group(1)
PROGRAMS = [f"kavo-{VERSION}-linux-amd64", f"kavo-coord-{VERSION}-linux-amd64", "kavo.exe"]


@dataclass(frozen=True)
class Package:
    name: str
    command: str       # the program, in /usr/bin
    version_args: str  # what makes the program print its version
    unit: str          # its systemd unit, in /lib/systemd/system
    state: str         # its state folder, under /var/lib
    state_file: str    # a file the program keeps there
    # Whether systemd keeps the folder in /var/lib/private behind a link (a dynamic user's).
    private: bool = False
    extra: tuple[str, ...] = ()  # further files, beside program, unit, manual page and documents

    @property
    def deb(self) -> Path:
        return RELEASE / f"{self.name}_{VERSION}_amd64.deb"


PACKAGES = [
    Package("solvane-vpn", "kavo", "version", "solvane-vpn.service", "solvane-vpn", "config.json",
            # the service's settings beside the completion
            extra=("./usr/share/bash-completion/completions/kavo", "./etc/default/solvane-vpn")),
    Package("solvane-vpn-coord", "kavo-coord", "-version", "kavo-coord.service", "kavo-coord", "estado.db",
            private=True),
]
DEBS = [p.deb.name for p in PACKAGES]
by_package = pytest.mark.parametrize("pkg", PACKAGES, ids=[p.name for p in PACKAGES])

pytestmark = [pytest.mark.release,
              pytest.mark.skipif(not (RELEASE / "SHA256SUMS").is_file(),
                                 reason=f"no release in {RELEASE} (scripts/release makes one)")]


def run(*cmd: str | Path, check: bool = True, text: bool = True, **kw) -> subprocess.CompletedProcess:
    res = subprocess.run([str(c) for c in cmd], capture_output=True, text=text, timeout=300, **kw)
    if check and res.returncode != 0:
        pytest.fail(f"{' '.join(map(str, cmd))} exited {res.returncode}:\n{res.stdout!r}{res.stderr!r}")
    return res


def test_sums_cover_every_artifact_and_match():
    listed = [line.split()[1] for line in (RELEASE / "SHA256SUMS").read_text().splitlines()]
    on_disk = sorted(p.name for p in RELEASE.iterdir() if p.name != "SHA256SUMS")
    assert sorted(listed) == on_disk
    assert set(on_disk) == {*DEBS, *PROGRAMS, *(p + ".debug" for p in PROGRAMS)}
    run("sha256sum", "--strict", "-c", "SHA256SUMS", cwd=RELEASE)


@by_package
def test_lintian_finds_no_error_or_warning(pkg):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    res = run("lintian", "--tag-display-limit", "0", pkg.deb, check=False)
    complaints = [line for line in res.stdout.splitlines() if line.startswith(("E:", "W:"))]
    assert not complaints, res.stdout
    assert res.returncode == 0, res.stdout + res.stderr


@by_package
def test_package_holds_its_program_unit_and_documents_only(pkg):
    listing = run("dpkg-deb", "-c", pkg.deb).stdout.splitlines()
    entries = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path] = (mode, owner)
    assert all(owner == "root/root" for _, owner in entries.values()), listing
    files = {path: mode for path, (mode, _) in entries.items() if mode.startswith("-")}
    expected = {
        f"./usr/bin/{pkg.command}": "-rwxr-xr-x",
        f"./lib/systemd/system/{pkg.unit}": "-rw-r--r--",
        f"./usr/share/man/man1/{pkg.command}.1.gz": "-rw-r--r--",
        f"./usr/share/doc/{pkg.name}/copyright": "-rw-r--r--",
        f"./usr/share/doc/{pkg.name}/changelog.gz": "-rw-r--r--",
        **{extra: "-rw-r--r--" for extra in pkg.extra},
    }
    assert files == expected
    # The unit runs the packaged program.
    archive = tarfile.open(fileobj=io.BytesIO(run("dpkg-deb", "--fsys-tarfile", pkg.deb, text=False).stdout))
    unit = archive.extractfile(f"./lib/systemd/system/{pkg.unit}").read().decode()
    assert re.search(rf"^ExecStart=/usr/bin/{pkg.command} ", unit, re.M), unit
    assert "@KAVO_EXE@" not in unit

    fields = run("dpkg-deb", "-f", pkg.deb, "Package", "Version", "Architecture", "Depends").stdout
    assert f"Package: {pkg.name}\n" in fields
    assert f"Version: {VERSION}\n" in fields and "Architecture: amd64\n" in fields
    # The shared libraries dpkg-shlibdeps found.
    assert re.search(r"^Depends: .*\blibc6 \(>= [\d.]+\)", fields, re.M), fields


def test_node_package_relations():
    node = PACKAGES[0].deb
    fields = run("dpkg-deb", "-f", node, "Depends", "Suggests").stdout
    # iproute2: the node sets its address with ip; wg of wireguard-tools shows its device.
    assert re.search(r"^Depends: .*\biproute2\b", fields, re.M), fields
    assert re.search(r"^Suggests: .*\bwireguard-tools\b", fields, re.M), fields
    coord = run("dpkg-deb", "-f", PACKAGES[1].deb, "Depends", "Source").stdout
    assert re.search(r"^Depends: .*\blibsqlite3-0\b", coord, re.M), coord
    assert "Source: solvane-vpn\n" in coord


@pytest.fixture
def dpkg_root(tmp_path):
    """An empty root with its own dpkg database; maintainer scripts run outside a chroot and see
    the root in $DPKG_ROOT, as in a bootstrap."""
    if os.geteuid() != 0:
        pytest.skip("dpkg --root needs root")
    root = tmp_path / "root"
    (root / "var/lib/dpkg/info").mkdir(parents=True)
    (root / "var/lib/dpkg/updates").mkdir()
    (root / "var/lib/dpkg/status").touch()

    def dpkg(*args: str) -> subprocess.CompletedProcess:
        return run("dpkg", f"--root={root}", "--log=/dev/null", "--force-script-chrootless",
                   "--force-depends", *args)
    return root, dpkg


@by_package
def test_install_remove_and_purge_in_a_temporary_root(pkg, dpkg_root):
    root, dpkg = dpkg_root
    dpkg("--install", str(pkg.deb))
    program = root / "usr/bin" / pkg.command
    assert run(program, pkg.version_args).stdout == f"Solvane VPN {VERSION}\n"

    # What the program leaves in its state folder, then an upgrade onto the same version.
    state = root / "var/lib" / pkg.state
    folder = root / "var/lib/private" / pkg.state if pkg.private else state
    folder.mkdir(parents=True)
    if pkg.private:
        state.symlink_to(f"private/{pkg.state}")
    (state / pkg.state_file).write_text("{}\n")
    dpkg("--install", str(pkg.deb))
    assert (state / pkg.state_file).is_file()

    dpkg("--remove", pkg.name)
    assert not program.exists()
    assert (state / pkg.state_file).read_text() == "{}\n", "removal must keep the state folder"

    dpkg("--purge", pkg.name)
    assert not state.exists() and not state.is_symlink(), "purge must delete the state folder"
    assert not folder.exists(), "purge must delete the state folder"
    assert not (root / "usr/share/doc" / pkg.name).exists()


def sections(path: Path, objdump: str, scratch: Path) -> dict[str, bytes]:
    """The section names of an ELF or PE file (name -> b""), and the contents of .gnu_debuglink."""
    names = {}
    out = run(objdump, "-h", path).stdout
    for m in re.finditer(r"^\s*\d+\s+(\S+)\s", out, re.M):
        names[m.group(1)] = b""
    if ".gnu_debuglink" in names:
        dump = scratch / "debuglink"
        run(objdump.replace("objdump", "objcopy"), f"--dump-section=.gnu_debuglink={dump}", path, scratch / "copy")
        names[".gnu_debuglink"] = dump.read_bytes()
    return names


@pytest.mark.parametrize("name", PROGRAMS)
def test_stripped_program_links_to_its_debug_file(name, tmp_path):
    objdump = "x86_64-w64-mingw32-objdump" if name.endswith(".exe") else "objdump"
    program, debug = RELEASE / name, RELEASE / (name + ".debug")
    own = sections(program, objdump, tmp_path)
    assert not any(s.startswith(".debug_") for s in own), f"{name} still carries debug sections"
    assert any(s.startswith(".debug_info") for s in sections(debug, objdump, tmp_path)), f"{debug} has no debug information"

    # .gnu_debuglink: the file name, NUL, padding to 4 bytes, the CRC-32 of the debug file.
    link = own[".gnu_debuglink"]
    file_name = link[:link.index(b"\0")].decode()
    crc = struct.unpack_from("<I", link, len(link) - 4)[0]
    assert file_name == debug.name
    assert crc == zlib.crc32(debug.read_bytes())


def test_windows_program_has_no_time_stamp():
    data = (RELEASE / "kavo.exe").read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert struct.unpack_from("<I", data, pe + 8)[0] == 0, "COFF header TimeDateStamp is set"


@pytest.mark.parametrize("name", [*PROGRAMS, *(p + ".debug" for p in PROGRAMS), *DEBS])
def test_artifact_holds_no_build_path(name):
    data = (RELEASE / name).read_bytes()
    if name.endswith(".deb"):
        data = run("dpkg-deb", "--fsys-tarfile", RELEASE / name, text=False).stdout
    for path in {str(SOURCE.resolve()), str(REPO)}:
        assert path.encode() not in data, f"{name} holds the build path {path}"
