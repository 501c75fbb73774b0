"""scripts/release-check against stand-in releases, in a small repository of its own: it builds
three times (two clones of different path depths, then the first clone again), shows each build's
progress, names every artifact that differs from the first build's, still runs the release tests
after a difference, and exits 1 when anything differed or failed.

The stand-in scripts/release writes three artifacts: one always the same, one that holds its
folder (as a build path left in a binary would), and one that counts the builds made in its folder
(as a time stamp or a build-order effect would); each case lets one of them vary."""

from __future__ import annotations

import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

FAKE_RELEASE = textwrap.dedent("""\
    #!/usr/bin/env bash
    set -euo pipefail
    cd "$(dirname "$0")/.."
    echo "== compilación"
    for i in $(seq 1 20); do echo "[$i/20] Building CXX object $i.o"; done
    mkdir -p build/release
    count=$(( $(cat build/count 2>/dev/null || echo 0) + 1 ))
    echo "$count" >build/count
    echo igual >build/release/igual
    if [[ $VARY == path ]]; then pwd >build/release/ruta; else echo ruta >build/release/ruta; fi
    if [[ $VARY == time ]]; then echo "$count" >build/release/vez; else echo 1 >build/release/vez; fi
    echo "== SHA256SUMS"
    (cd build/release && sha256sum igual ruta vez >SHA256SUMS)
    """)

# The release tests, standing in: they record that they ran, on which release, and fail on demand.
FAKE_TESTS = textwrap.dedent("""\
    import os
    from pathlib import Path

    def test_release():
        Path(os.environ["MARKER"]).write_text(os.environ["KAVO_RELEASE"])
        assert os.environ.get("FAIL_TESTS") != "yes"
    """)

CASES = [
    # what varies, tests fail, exit code, artifacts named as different
    ("nothing", False, 0, []),
    ("path", False, 1, ["la release 2 no es idéntica a la 1", "  ruta"]),
    ("time", False, 1, ["la release 3 no es idéntica a la 1", "  vez"]),
    ("nothing", True, 1, []),
]


@pytest.fixture
def repo(tmp_path):
    """A git repository with release-check, the stand-in release and the stand-in tests."""
    root = tmp_path / "repo"
    (root / "scripts").mkdir(parents=True)
    (root / "tests/e2e").mkdir(parents=True)
    shutil.copy(REPO / "scripts/release-check", root / "scripts/release-check")
    (root / "scripts/release").write_text(FAKE_RELEASE)
    (root / "scripts/release").chmod(0o755)
    (root / "tests/e2e/test_release.py").write_text(FAKE_TESTS)
    (root / "tests/e2e/test_cli.py").write_text("def test_cli():\n    pass\n")
    (root / "CMakeLists.txt").write_text('set(KAVO_VERSION "9.9.9")\n')
    (root / ".gitignore").write_text("build/\n")
    git = ["git", "-C", str(root), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "-A"], check=True)
    subprocess.run([*git, "commit", "-qm", "stand-in"], check=True)
    return root


@pytest.mark.parametrize("vary,fail_tests,code,named", CASES,
                         ids=[f"{c[0]} varies{', tests fail' if c[1] else ''}" for c in CASES])
def test_release_check(repo, tmp_path, vary, fail_tests, code, named):
    marker = tmp_path / "tests-ran"
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "VARY": vary, "MARKER": str(marker),
           "FAIL_TESTS": "yes" if fail_tests else "no"}
    res = subprocess.run([str(repo / "scripts/release-check")], capture_output=True, text=True, env=env,
                         timeout=120)
    out = res.stdout + res.stderr
    kept = re.search(r"se conserva (/tmp/kavo-release-check\.\w+)", out)
    if kept:
        shutil.rmtree(kept.group(1))
    assert res.returncode == code, out

    # Three builds, each with its progress: the steps and the compiler's count by tenths.
    for n in (1, 2, 3):
        assert f"== [{n}/3] release en " in out and f"== [{n}/3] terminada en " in out, out
    assert out.count("   [2/20]") == 3 and out.count("   [20/20]") == 3 and "   [3/20]" not in out, out
    folders = re.findall(r"== \[\d/3\] release en (\S+)", out)
    assert folders[0] == folders[2] != folders[1]
    assert folders[0].count("/") != folders[1].count("/"), "the two clones must differ in depth"

    for line in named:
        assert line in out, out
    names = set(re.findall(r"^  (\w+)$", res.stderr, re.M))
    assert names == {line.strip() for line in named if line.startswith("  ")}, res.stderr
    # The tests ran, on the first build, even after a difference.
    assert marker.read_text().endswith("/release-1"), out
    if code == 0:
        assert "las tres releases de" in out and "es reproducible y pasa sus pruebas" in out, out
    else:
        assert kept, out
