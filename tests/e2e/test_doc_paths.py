"""The check of scripts/format-check that every path a document names in backticks is in the tree
(scripts/lib/doc_paths.py), over a small tree of its own."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.tooling

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts/lib"))
import doc_paths  # noqa: E402

TREE = ["scripts/format-check", "src/base/json.h", "src/base/json.cpp", "src/net/http_server.cpp",
        "src/os/linux/shell_linux.cpp", "src/os/windows/shell_windows.cpp"]

CASES = [
    # the word as the document names it, whether it is flagged
    pytest.param("net/http_server.cpp", False, id="a module file, read from src/"),
    pytest.param("scripts/format-check", False, id="a file read from the root"),
    pytest.param("net/http_client.cpp", True, id="a missing file"),
    pytest.param("base/json", False, id="a topic without its ending"),
    pytest.param("base/yaml", True, id="a missing topic"),
    pytest.param("os/{linux,windows}/shell_*.cpp", False, id="braces, every alternative there"),
    pytest.param("os/{linux,windows,mac}/shell_*.cpp", True, id="braces, one alternative missing"),
    pytest.param("{linux,windows}/shell_*.cpp", True, id="braces relative to a folder the word omits"),
    pytest.param("net/http_*", False, id="a glob that matches"),
    pytest.param("net/tls_*", True, id="a glob that matches nothing"),
    pytest.param("/var/lib/kavo/config.json", False, id="a system path"),
    pytest.param("build/linux/kavo", False, id="a build output"),
    pytest.param("src/<module>/", False, id="a placeholder"),
    pytest.param("https://example.org/a/b", False, id="a URL"),
    pytest.param("json", False, id="a word without a slash"),
]


@pytest.fixture
def tree(tmp_path):
    for name in TREE:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("")
    return tmp_path


@pytest.mark.parametrize("word,flagged", CASES)
def test_flags_the_paths_the_tree_does_not_have(tree, word, flagged):
    text = f"The server lives in `{word}`, see also `base/json`.\n"
    assert doc_paths.missing(text, tree) == ([word] if flagged else [])


def test_punctuation_that_ends_a_word_is_not_part_of_the_path(tree):
    assert doc_paths.missing("`net/http_server.cpp.` and `net/gone.h:`\n", tree) == ["net/gone.h"]
