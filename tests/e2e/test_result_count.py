"""The closing count of scripts/test (scripts/lib/count_results.py): what a run's last lines say
about each failure, since the end of a run's output may be all that a reader gets."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.tooling

REPO = Path(__file__).resolve().parents[2]
COUNT = REPO / "scripts/lib/count_results.py"

GTEST_OUTPUT = """Running main() from gtest_main.cc
[ RUN      ] Device.KeepsOrder
../../src/wg/device_test.cpp:266: Failure
Expected: (count) > (kPackets / 2), actual: 8790 vs 10000
[  FAILED  ] Device.KeepsOrder (3236 ms)
[  FAILED  ] 1 test, listed below:
[  FAILED  ] Device.KeepsOrder
"""

CASES = [
    # junit body, closing line, lines expected just before it, exit code
    pytest.param(f'<testcase classname="wg_test" name="wg_test" status="fail"><failure message="Failed"/>'
                 f'<system-out>{GTEST_OUTPUT}</system-out></testcase>'
                 '<testcase classname="base_test" name="base_test" status="run"/>',
                 "1 passed, 1 failed",
                 ["FAILED r.xml: wg_test wg_test", "    caso fallido: Device.KeepsOrder",
                  "    device_test.cpp:266: Failure Expected: (count) > (kPackets / 2), actual: 8790 vs 10000"],
                 1, id="a Windows program's failed case and its failure"),
    pytest.param('<testcase classname="os_test" name="os_test" status="fail">'
                 '<failure message="Required regular expression not found."/><system-out></system-out></testcase>',
                 "0 passed, 1 failed",
                 ["FAILED r.xml: os_test os_test", "    Required regular expression not found.", "    (sin salida)"],
                 1, id="a program that printed nothing"),
    pytest.param('<testcase classname="test_cli" name="test_version"><failure message="assert 1 == 0">'
                 'long traceback\nE   assert 1 == 0</failure></testcase>',
                 "0 passed, 1 failed",
                 ["FAILED r.xml: test_cli test_version", "    assert 1 == 0", "    E   assert 1 == 0"],
                 1, id="a failure's message and its last line"),
    pytest.param('<testcase classname="a" name="b"/><testcase classname="a" name="c"><skipped/></testcase>',
                 "1 passed, 0 failed, 1 skipped", [], 0, id="all passed, one skipped"),
    pytest.param("", "0 passed, 0 failed", [], 1, id="nothing ran"),
]


@pytest.mark.parametrize("body, closing, before, code", CASES)
def test_closing_count_says_why_each_case_failed(body, closing, before, code, tmp_path):
    (tmp_path / "r.xml").write_text(f"<testsuite>{body}</testsuite>")
    res = subprocess.run([sys.executable, str(COUNT), str(tmp_path / "r.xml")], capture_output=True, text=True)
    lines = res.stdout.splitlines()
    assert lines == [*before, closing]
    assert res.returncode == code


def test_an_unreadable_result_file_counts_as_a_failure(tmp_path):
    (tmp_path / "r.xml").write_text("<testsuite><testcase")
    res = subprocess.run([sys.executable, str(COUNT), str(tmp_path / "r.xml")], capture_output=True, text=True)
    assert res.stdout.splitlines() == ["0 passed, 1 failed"]
    assert "ilegible" in res.stderr
    assert res.returncode == 1
