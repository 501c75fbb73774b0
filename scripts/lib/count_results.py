"""Adds up JUnit XML result files and prints the closing line "N passed, N failed".

Exits non-zero when anything failed or when no test ran at all."""

import sys
import xml.etree.ElementTree as ET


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
