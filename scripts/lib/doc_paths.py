#!/usr/bin/env python3
"""Lists the paths that a document names in backticks and the tree does not have.

A path is a backticked word with a slash in it, read from the repository's root or from src/
(the architecture document names module files as `client/engine.h`), with or without its ending
(`base/json` names base/json.h and base/json.cpp). Braces stand for their alternatives
(`os/{linux,windows}/`), a star for any name; every alternative must exist. System paths
(`/var/lib/…`), build outputs (`build/…`), placeholders (`<module>`, capitals such as IFNAME)
and URLs are not files of the tree and are passed over.

Usage: doc_paths.py DOCUMENT... (relative to the repository's root). Prints one line for each
missing path and exits 1 when there is any."""

import glob
import itertools
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WORD = re.compile(r"`([^`\s]+)`")
PATHLIKE = re.compile(r"^[\w.*{},/-]+$")


def alternatives(word: str) -> list[str]:
    parts = re.split(r"(\{[^{}]*\})", word)
    choices = [p[1:-1].split(",") if p.startswith("{") else [p] for p in parts]
    return ["".join(c) for c in itertools.product(*choices)]


def is_tree_path(word: str) -> bool:
    if "/" not in word or word.startswith(("/", "build/", "../", "~")) or "://" in word:
        return False
    if not PATHLIKE.match(word) or re.search(r"[A-Z]{3,}", word):
        return False
    # A lone folder name (`linux/`, `testing/`) is a kind of folder, not one place.
    return word.strip("/").count("/") > 0 or not word.endswith("/")


def exists(word: str, root: Path) -> bool:
    for base in (root, root / "src"):
        pattern = glob.escape(str(base)) + "/" + word.rstrip("/")
        # A topic may be named without its ending: `base/json` for base/json.h and json.cpp.
        if glob.glob(pattern) or glob.glob(pattern + ".*"):
            return True
    return False


def missing(text: str, root: Path = ROOT) -> list[str]:
    """The path-like words of a document's text that name nothing under `root`."""
    found = set()
    for word in WORD.findall(text):
        word = word.rstrip(".,:;")
        if is_tree_path(word) and not all(exists(alt, root) for alt in alternatives(word)):
            found.add(word)
    return sorted(found)


def main(docs: list[str]) -> int:
    bad = 0
    for doc in docs:
        path = ROOT / doc
        if not path.is_file():
            print(f"{doc}: no existe", file=sys.stderr)
            bad += 1
            continue
        for word in missing(path.read_text(encoding="utf-8")):
            print(f"{doc}: `{word}` no existe en el árbol", file=sys.stderr)
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
