"""Adds up JUnit XML result files and prints the closing line "N passed, N failed".

Each failed case gets a line of its own and, under it, a few lines that say why: the failed
GoogleTest cases and their first failures inside a Windows test program's output, or the failure's
message. The closing line stays last, so whoever reads only the end of a run sees both.

Exits non-zero when anything failed or when no test ran at all."""

import re
import sys
import xml.etree.ElementTree as ET

MAX_REASON_LINES = 4
MAX_LINE = 160

GTEST_FAILED = re.compile(r"^\[  FAILED  \] (\S+\.\S+)(?: \(\d+ ms\))?$")
GTEST_FAILURE = re.compile(r"^.*:\d+: Failure$")


def failure_lines(case):
    """The failure's message and text, as a runner recorded them."""
    text = [f"{child.get('message', '')}\n{child.text or ''}" for child in case if child.tag in ("failure", "error")]
    return nonblank("\n".join(text))


def output_lines(case):
    return nonblank("\n".join(child.text or "" for child in case if child.tag == "system-out"))


def nonblank(text):
    return [line.strip() for line in text.splitlines() if line.strip()]


def gtest_reasons(lines):
    """The failed GoogleTest cases, then each failure's location and the line after it."""
    names = []
    for line in lines:
        m = GTEST_FAILED.match(line)
        if m and m.group(1) not in names:
            names.append(m.group(1))
    reasons = [f"caso fallido: {name}" for name in names]
    for i, line in enumerate(lines):
        if GTEST_FAILURE.match(line):
            reasons.append(" ".join([line.rsplit("/", 1)[-1], *lines[i + 1:i + 2]]))
    return reasons


def reasons(case):
    """A few lines that say why a case failed: GoogleTest's own report where the output holds one,
    else the failure's first and last lines and the output's last; a program that printed nothing
    says so."""
    failure, output = failure_lines(case), output_lines(case)
    found = gtest_reasons(failure + output)
    if not found:
        silent = ["(sin salida)"] if case.find("system-out") is not None else []
        found = failure[:1] + failure[1:][-1:] + (output[-1:] or silent)
    return [line[:MAX_LINE] for line in found[:MAX_REASON_LINES]]


def count(path):
    passed = failed = skipped = 0
    try:
        tree = ET.parse(path)
    except (ET.ParseError, OSError) as err:
        print(f"{path}: ilegible ({err})", file=sys.stderr)
        return 0, 1, 0
    for case in tree.iter("testcase"):
        kinds = {child.tag for child in case}
        status = case.get("status", "")
        if "failure" in kinds or "error" in kinds or status == "fail":
            failed += 1
            print(f"FAILED {path.rsplit('/', 1)[-1]}: {case.get('classname', '')} {case.get('name')}")
            for line in reasons(case):
                print(f"    {line}")
        elif "skipped" in kinds or status in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def main(paths):
    totals = [0, 0, 0]
    for path in paths:
        for i, n in enumerate(count(path)):
            totals[i] += n
    passed, failed, skipped = totals
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    print(line)
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
