"""The Debian packages' maintainer scripts (dist/debian for the node, dist/debian-coord for the
coordination server) on a machine that runs systemd, as dpkg calls them on a first installation,
an upgrade, a removal and a purge: which systemd helpers they call, in which order, and what becomes
of the state folder.

Each case runs the script in a mount namespace of its own, where /run holds a fresh
/run/systemd/system (the sign that systemd runs), /lib/systemd/system holds the unit, /var/lib
holds a state folder, and the helpers deb-systemd-helper, deb-systemd-invoke and systemctl are
stand-ins that record their arguments. Nothing of this machine's systemd is touched."""

from __future__ import annotations

import os
import shutil
import subprocess
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

pytestmark = pytest.mark.release

REPO = Path(__file__).resolve().parents[2]


@dataclass(frozen=True)
class Package:
    scripts: str  # the folder of its maintainer scripts
    unit: str
    state: str    # its state folder under /var/lib
    # Whether systemd keeps the folder in /var/lib/private behind a link (a dynamic user's).
    private: bool = False


PACKAGES = [Package("dist/debian", "solvane-vpn.service", "solvane-vpn"),
            Package("dist/debian-coord", "kavo-coord.service", "kavo-coord", private=True)]

RELOAD = "systemctl --system daemon-reload"


def cases(unit: str) -> list:
    return [
        # script, arguments, unit was enabled before, calls, state folder kept
        ("postinst", ["configure"], True,
         [f"deb-systemd-helper --quiet was-enabled {unit}", f"deb-systemd-helper enable {unit}", RELOAD,
          f"deb-systemd-invoke start {unit}"], True),
        # An upgrade keeps a service the administrator disabled disabled, and starts one left enabled.
        ("postinst", ["configure", "0.5.1"], False,
         [f"deb-systemd-helper --quiet was-enabled {unit}", f"deb-systemd-helper update-state {unit}", RELOAD,
          f"deb-systemd-invoke start {unit}"], True),
        ("postinst", ["abort-upgrade", "0.5.3"], True, [], True),
        ("prerm", ["upgrade", "0.5.3"], True, [f"deb-systemd-invoke stop {unit}"], True),
        ("prerm", ["remove"], True, [f"deb-systemd-invoke stop {unit}"], True),
        ("postrm", ["remove"], True, [RELOAD], True),
        ("postrm", ["upgrade", "0.5.3"], True, [], True),
        ("postrm", ["purge"], True, [f"deb-systemd-helper purge {unit}"], False),
    ]


CASES = [(pkg, *case) for pkg in PACKAGES for case in cases(pkg.unit)]

STUB = textwrap.dedent("""\
    #!/bin/sh
    echo "$(basename "$0") $*" >>"$CALLS"
    if [ "$1 $2" = "--quiet was-enabled" ]; then exec test "$WAS_ENABLED" = yes; fi
    exit 0
    """)

# Inside the new mount namespace: the fake /run, unit folder and /var/lib, then the script.
INSIDE = textwrap.dedent("""\
    set -e
    mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system
    mount --bind "$UNITS" /lib/systemd/system
    mount --bind "$VARLIB" /var/lib
    exec "$@"
    """)


NOTE = "Solvane VPN: el visor todavía no tiene contraseña. Créala con: sudo kavo set-password\n"


@pytest.mark.parametrize("config,note", [
    ("{}\n", NOTE),
    ('{"panel_hash":"$2a$10$abcdefghijklmnopqrstuuZ1x4rM7n2Jz5K6mXg9pQq3sVwYbCdEf"}\n', ""),
], ids=["no viewer password", "a viewer password"])
def test_postinst_says_how_to_set_a_missing_viewer_password(config, note, tmp_path):
    """A first installation or an upgrade alike: while the state has no viewer password, postinst
    names the command that sets it (it cannot ask: apt may run without a terminal)."""
    root = tmp_path / "root"
    (root / "var/lib/solvane-vpn").mkdir(parents=True)
    (root / "var/lib/solvane-vpn/config.json").write_text(config)
    env = {**os.environ, "DPKG_ROOT": str(root)}
    res = subprocess.run(["sh", str(REPO / "dist/debian/postinst"), "configure"], capture_output=True, text=True,
                         env=env, timeout=30)
    assert res.returncode == 0, res.stderr
    assert res.stdout == note


@pytest.mark.parametrize("pkg,script,args,was_enabled,calls,kept", CASES,
                         ids=[f"{c[0].scripts} {c[1]} {' '.join(c[2])}" for c in CASES])
def test_maintainer_script_on_a_systemd_machine(pkg, script, args, was_enabled, calls, kept, tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare (a mount namespace)")
    if not Path("/lib/systemd/system").is_dir():
        pytest.skip("no /lib/systemd/system to mount over")
    stubs = tmp_path / "bin"
    stubs.mkdir()
    for tool in ("deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
        (stubs / tool).write_text(STUB)
        (stubs / tool).chmod(0o755)
    units = tmp_path / "units"
    units.mkdir()
    (units / pkg.unit).write_text("[Service]\nExecStart=/usr/bin/true\n")
    varlib = tmp_path / "varlib"
    state = varlib / pkg.state
    folder = varlib / "private" / pkg.state if pkg.private else state
    folder.mkdir(parents=True)
    if pkg.private:
        state.symlink_to(f"private/{pkg.state}")
    (state / "estado").write_text("{}\n")
    log = tmp_path / "calls"
    log.touch()

    env = {k: v for k, v in os.environ.items() if k != "DPKG_ROOT"}
    env.update(PATH=f"{stubs}:{env['PATH']}", CALLS=str(log), WAS_ENABLED="yes" if was_enabled else "no",
               UNITS=str(units), VARLIB=str(varlib))
    res = subprocess.run(["unshare", "--mount", "sh", "-c", INSIDE, "sh", "sh", str(REPO / pkg.scripts / script), *args],
                         capture_output=True, text=True, env=env, timeout=30)
    assert res.returncode == 0, res.stderr
    assert log.read_text().splitlines() == calls
    assert (state / "estado").exists() == kept
    assert folder.exists() == kept and state.is_symlink() == (kept and pkg.private)
