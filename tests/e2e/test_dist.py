"""The files of dist/ that the Debian packages ship, checked against the programs they describe:
each systemd unit passes `systemd-analyze verify` (with the built program in ExecStart and the
manual pages of dist/man for its Documentation=); each manual page formats without a warning,
gives a whatis line, and names every command (kavo) or option (kavo-coord) the program has; the
bash completion of kavo completes the command words, each command's options from the program's
own help, and file names after the options that take one."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
MAN = REPO / "dist/man"

# unit, its program, the complaints of systemd-analyze allowed: keys of newer systemd versions that
# the unit's comment says older ones ignore.
UNITS = [
    ("solvane-vpn.service", "kavo", ("Unknown key 'RestartSteps'", "Unknown key 'RestartMaxDelaySec'")),
    ("kavo-coord.service", "kavo-coord", ()),
]


def run(*cmd, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=60, **kw)


@pytest.mark.parametrize("unit,program,allowed", UNITS, ids=[u[0] for u in UNITS])
def test_unit_passes_systemd_analyze_verify(unit, program, allowed, bin_path, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    text = (REPO / "dist/linux" / f"{unit}.in").read_text()
    assert "@KAVO_EXE@" in text
    (tmp_path / unit).write_text(text.replace("@KAVO_EXE@", str(bin_path(program))))
    res = run("systemd-analyze", "verify", tmp_path / unit, env={**os.environ, "MANPATH": str(MAN)})
    complaints = [line for line in (res.stdout + res.stderr).splitlines()
                  if not any(key in line for key in allowed)]
    assert res.returncode == 0 and not complaints, res.stdout + res.stderr


def man_page(program: str) -> Path:
    return MAN / "man1" / f"{program}.1"


@pytest.mark.parametrize("program", ["kavo", "kavo-coord"])
def test_manual_page_formats_cleanly(program):
    if not shutil.which("man") or not shutil.which("lexgrog"):
        pytest.skip("man-db is not installed")
    env = {**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "80"}
    res = run("man", "--warnings", "-E", "UTF-8", "-l", man_page(program), env=env)
    assert res.returncode == 0 and not res.stderr, res.stderr
    assert res.stdout.startswith(f"{program.upper()}(1)"), res.stdout[:200]
    whatis = run("lexgrog", man_page(program), env=env)
    assert whatis.returncode == 0, whatis.stdout + whatis.stderr
    assert f'"{program} - ' in whatis.stdout


def help_commands(kavo: Path) -> set[str]:
    """The command words `kavo help` lists ("start | stop" gives two)."""
    text = run(kavo, "help").stdout
    words = set()
    for m in re.finditer(r"^  kavo (\S+)(?: \| (\S+))?", text, re.M):
        words.update(w for w in m.groups() if w)
    assert words, text
    return words


def coord_options(coord: Path) -> set[str]:
    """The options `kavo-coord -h` lists, but the test-only ones (their help ends in "(pruebas)")."""
    res = run(coord, "-h")
    found = re.findall(r"^  -(\S+)(?: \S+)?\n\s+(.*)$", res.stdout + res.stderr, re.M)
    assert found, res.stdout + res.stderr
    return {name for name, description in found if "(pruebas)" not in description}


def page_terms(program: str) -> set[str]:
    """The words a manual page sets in bold at the start of a tagged paragraph (.TP, then .B or .BI)."""
    text = man_page(program).read_text()
    terms = set()
    for m in re.finditer(r"^\.TP\n\.BI? (.*)$", text, re.M):
        line = re.sub(r"\\f[BIRP]", " ", m.group(1)).replace("\\-", "-")
        terms.update(re.findall(r"-?[\w-]+", line))
    return terms


def test_kavo_page_names_every_command(bin_path):
    missing = help_commands(bin_path("kavo")) - page_terms("kavo")
    assert not missing, f"kavo.1 does not describe {sorted(missing)}"


def test_coord_page_names_every_option(bin_path):
    missing = {f"-{name}" for name in coord_options(bin_path("kavo-coord"))} - page_terms("kavo-coord")
    assert not missing, f"kavo-coord.1 does not describe {sorted(missing)}"


# What the completion offers for a command line whose last word is being typed. compopt works only
# inside a completion bash started itself, so the test replaces it.
COMPLETE = """
source "$1"; shift
compopt() { :; }
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
_kavo
printf '%s\\n' "${COMPREPLY[@]}"
"""


def complete(*words: str, cwd: Path | None = None) -> list[str]:
    res = run("bash", "-c", COMPLETE, "bash", REPO / "dist/bash-completion/kavo", *words, cwd=cwd)
    assert res.returncode == 0 and not res.stderr, res.stderr
    return sorted(filter(None, res.stdout.splitlines()))


def test_completion_offers_every_command_word(bin_path):
    offered = set(complete("kavo", ""))
    assert help_commands(bin_path("kavo")) <= offered
    assert {"service", "version", "help"} <= offered
    assert complete("kavo", "se") == ["service", "set-password"]


def test_completion_of_options_and_files(bin_path, tmp_path):
    kavo = str(bin_path("kavo"))
    join_options = complete(kavo, "join", "-")
    assert {"-network", "-password", "-create", "-name", "-state"} <= set(join_options), join_options
    assert complete(kavo, "status", "-j") == ["-json"]
    # start and stop are never asked for their options: `kavo start -h` would start the service.
    assert complete(kavo, "start", "-") == []
    assert complete(kavo, "leave", "x") == []
    (tmp_path / "carpeta").mkdir()
    (tmp_path / "clave").touch()
    assert complete(kavo, "run", "-state", "c", cwd=tmp_path) == ["carpeta"]
    assert complete(kavo, "join", "-password-file", "cl", cwd=tmp_path) == ["clave"]
