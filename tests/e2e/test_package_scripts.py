"""The Debian package's maintainer scripts (dist/debian) on a machine that runs systemd, as dpkg
calls them on a first installation, an upgrade, a removal and a purge: which systemd helpers they
call, in which order, and what becomes of the state folder.

Each case runs the script in a mount namespace of its own, where /run holds a fresh
/run/systemd/system (the sign that systemd runs), /lib/systemd/system holds the unit, /var/lib
holds a state folder, and the helpers deb-systemd-helper, deb-systemd-invoke and systemctl are
stand-ins that record their arguments. Nothing of this machine's systemd is touched."""

from __future__ import annotations

import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.release

REPO = Path(__file__).resolve().parents[2]
SCRIPTS = REPO / "dist/debian"
UNIT = "solvane-vpn.service"

RELOAD = f"systemctl --system daemon-reload"
CASES = [
    # script, arguments, unit was enabled before, calls, state folder kept
    ("postinst", ["configure"], True,
     [f"deb-systemd-helper --quiet was-enabled {UNIT}", f"deb-systemd-helper enable {UNIT}", RELOAD,
      f"deb-systemd-invoke start {UNIT}"], True),
    # An upgrade keeps a service the administrator disabled disabled, and starts one left enabled.
    ("postinst", ["configure", "0.5.1"], False,
     [f"deb-systemd-helper --quiet was-enabled {UNIT}", f"deb-systemd-helper update-state {UNIT}", RELOAD,
      f"deb-systemd-invoke start {UNIT}"], True),
    ("postinst", ["abort-upgrade", "0.5.3"], True, [], True),
    ("prerm", ["upgrade", "0.5.3"], True, [f"deb-systemd-invoke stop {UNIT}"], True),
    ("prerm", ["remove"], True, [f"deb-systemd-invoke stop {UNIT}"], True),
    ("postrm", ["remove"], True, [RELOAD], True),
    ("postrm", ["upgrade", "0.5.3"], True, [], True),
    ("postrm", ["purge"], True, [f"deb-systemd-helper purge {UNIT}"], False),
]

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
    res = subprocess.run(["sh", str(SCRIPTS / "postinst"), "configure"], capture_output=True, text=True, env=env,
                         timeout=30)
    assert res.returncode == 0, res.stderr
    assert res.stdout == note


@pytest.mark.parametrize("script,args,was_enabled,calls,kept", CASES,
                         ids=[f"{c[0]} {' '.join(c[1])}" for c in CASES])
def test_maintainer_script_on_a_systemd_machine(script, args, was_enabled, calls, kept, tmp_path):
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
    (units / UNIT).write_text("[Service]\nExecStart=/usr/bin/kavo service\n")
    varlib = tmp_path / "varlib"
    (varlib / "solvane-vpn").mkdir(parents=True)
    (varlib / "solvane-vpn/config.json").write_text("{}\n")
    log = tmp_path / "calls"
    log.touch()

    env = {k: v for k, v in os.environ.items() if k != "DPKG_ROOT"}
    env.update(PATH=f"{stubs}:{env['PATH']}", CALLS=str(log), WAS_ENABLED="yes" if was_enabled else "no",
               UNITS=str(units), VARLIB=str(varlib))
    res = subprocess.run(["unshare", "--mount", "sh", "-c", INSIDE, "sh", "sh", str(SCRIPTS / script), *args],
                         capture_output=True, text=True, env=env, timeout=30)
    assert res.returncode == 0, res.stderr
    assert log.read_text().splitlines() == calls
    assert (varlib / "solvane-vpn/config.json").exists() == kept
