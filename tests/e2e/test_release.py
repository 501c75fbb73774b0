"""The artifacts of scripts/release as a user gets them: the Debian package passes lintian, holds
exactly the files it should, installs into a temporary root where kavo runs, and its removal keeps
the state folder while purge deletes it; each stripped program carries a debug link to its debug
file; no artifact holds the path it was built in, and SHA256SUMS matches them all.

The release folder is $KAVO_RELEASE, else $KAVO_BUILD/release (default build/release); the tree
it was built from is $KAVO_RELEASE_SOURCE (default this checkout). Without a release every case is
skipped: scripts/release-check builds one and runs these tests."""

from __future__ import annotations

import os
import re
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
RELEASE = Path(os.environ.get("KAVO_RELEASE",
                              Path(os.environ.get("KAVO_BUILD", REPO / "build")) / "release"))
SOURCE = Path(os.environ.get("KAVO_RELEASE_SOURCE", REPO))
VERSION = re.search(r'set\(KAVO_VERSION "(.*)"\)', (REPO / "CMakeLists.txt").read_text()).group(1)
DEB = RELEASE / f"solvane-vpn_{VERSION}_amd64.deb"
PROGRAMS = [f"kavo-{VERSION}-linux-amd64", f"kavo-coord-{VERSION}-linux-amd64", "kavo.exe"]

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
    assert set(on_disk) == {DEB.name, *PROGRAMS, *(p + ".debug" for p in PROGRAMS)}
    run("sha256sum", "--strict", "-c", "SHA256SUMS", cwd=RELEASE)


def test_lintian_finds_no_error():
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    res = run("lintian", "--tag-display-limit", "0", DEB, check=False)
    errors = [line for line in res.stdout.splitlines() if line.startswith("E:")]
    assert not errors, res.stdout
    assert res.returncode == 0, res.stdout + res.stderr


def test_package_holds_the_program_and_its_documents_only():
    listing = run("dpkg-deb", "-c", DEB).stdout.splitlines()
    entries = {}
    for line in listing:
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path] = (mode, owner)
    assert all(owner == "root/root" for _, owner in entries.values()), listing
    files = {path: mode for path, (mode, _) in entries.items() if mode.startswith("-")}
    expected = {
        "./usr/bin/kavo": "-rwxr-xr-x",
        "./usr/share/doc/solvane-vpn/copyright": "-rw-r--r--",
        "./usr/share/doc/solvane-vpn/changelog.gz": "-rw-r--r--",
    }
    unit = "./lib/systemd/system/solvane-vpn.service"
    if (SOURCE / "dist/linux/solvane-vpn.service.in").is_file():
        expected[unit] = "-rw-r--r--"
        expected["./etc/default/solvane-vpn"] = "-rw-r--r--"  # the service's settings
    assert files == expected
    fields = run("dpkg-deb", "-f", DEB, "Package", "Version", "Architecture", "Depends").stdout
    assert f"Version: {VERSION}\n" in fields and "Architecture: amd64\n" in fields
    # The shared libraries dpkg-shlibdeps found, and iproute2: the node sets its address with ip.
    assert re.search(r"^Depends: .*\blibc6 \(>= [\d.]+\)", fields, re.M), fields
    assert re.search(r"^Depends: .*\biproute2\b", fields, re.M), fields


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


def test_install_remove_and_purge_in_a_temporary_root(dpkg_root):
    root, dpkg = dpkg_root
    dpkg("--install", str(DEB))
    program = root / "usr/bin/kavo"
    assert run(program, "version").stdout == f"Solvane VPN {VERSION}\n"

    # What a node leaves in its state folder, then an upgrade onto the same version.
    state = root / "var/lib/solvane-vpn"
    state.mkdir(parents=True)
    (state / "config.json").write_text("{}\n")
    dpkg("--install", str(DEB))
    assert (state / "config.json").is_file()

    dpkg("--remove", "solvane-vpn")
    assert not program.exists()
    assert (state / "config.json").read_text() == "{}\n", "removal must keep the state folder"

    dpkg("--purge", "solvane-vpn")
    assert not state.exists(), "purge must delete the state folder"
    assert not (root / "usr/share/doc/solvane-vpn").exists()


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


@pytest.mark.parametrize("name", [*PROGRAMS, *(p + ".debug" for p in PROGRAMS), DEB.name])
def test_artifact_holds_no_build_path(name):
    data = (RELEASE / name).read_bytes()
    if name.endswith(".deb"):
        data = run("dpkg-deb", "--fsys-tarfile", RELEASE / name, text=False).stdout
    for path in {str(SOURCE.resolve()), str(REPO)}:
        assert path.encode() not in data, f"{name} holds the build path {path}"
