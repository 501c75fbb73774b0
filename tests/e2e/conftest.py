"""Fixtures shared by every end-to-end test: a `lab` of network namespaces per test, skipped with
a clear reason where namespaces cannot be made, and the logs of the lab's processes attached to
the report of a failing test."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import netns  # noqa: E402

_LOG_LINES = 80

# The parts of the suite that can be run alone (pytest -m wine) or left out (-m "not wine"); a
# test without a marker is the Linux product itself.
MARKERS = {
    "wine": "the Windows build, kavo.exe, run under Wine",
    "docs": "the guides (docs/guia.md, docs/servidor.md) against the programs",
    "release": "the release artifacts and the Debian package's scripts",
    "tooling": "the project's own tools and scripts: kavo-wg, scripts/demo, scripts/test's count",
}


def pytest_configure(config):
    for name, text in MARKERS.items():
        config.addinivalue_line("markers", f"{name}: {text}")


def pytest_sessionstart(session):
    if netns.can_run() is None:
        netns.remove_stale_namespaces()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    lab = getattr(item, "kavo_lab", None)
    if lab is not None and rep.failed and rep.when in ("setup", "call"):
        for name, text in lab.logs().items():
            tail = "\n".join(text.splitlines()[-_LOG_LINES:])
            rep.sections.append((f"log of {name} (last {_LOG_LINES} lines)", tail))


@pytest.fixture
def lab(request, tmp_path):
    reason = netns.can_run()
    if reason:
        pytest.skip(reason)
    with netns.Lab(tmp_path / "logs") as lab:
        request.node.kavo_lab = lab
        yield lab


@pytest.fixture
def bin_path():
    """binary(name), failing the test clearly when that binary is not built."""
    def find(name: str) -> Path:
        try:
            return netns.binary(name)
        except netns.LabError as e:
            pytest.fail(str(e))
    return find
