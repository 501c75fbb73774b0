"""Reads the resources of a 64-bit PE image (kavo.exe): the end-to-end tests check its icon,
manifest and version record with it, and scripts/release compares the record's version text
with what the program prints.

Run as a script, it prints "ProductName ProductVersion" of the image's version record:
    python3 scripts/lib/pe_resources.py kavo.exe
"""

from __future__ import annotations

import struct
import sys

RT_VERSION = 16


def pe_resources(data: bytes) -> tuple[int, dict[int, list[bytes]]]:
    """The subsystem of a PE image and its resources: type id -> the data of each entry, in order."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    assert struct.unpack_from("<H", data, opt)[0] == 0x20B, "not a 64-bit image"
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    rsrc_rva = struct.unpack_from("<I", data, opt + 112 + 2 * 8)[0]  # data directory 2

    def to_offset(rva):
        for i in range(sections):
            s = opt + opt_size + 40 * i
            vsize, vaddr, _, raw = struct.unpack_from("<IIII", data, s + 8)
            if vaddr <= rva < vaddr + max(vsize, 1):
                return raw + rva - vaddr
        raise AssertionError(f"rva {rva:#x} in no section")

    base = to_offset(rsrc_rva)

    def entries(offset):
        named, ids = struct.unpack_from("<HH", data, base + offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * i)
            yield name, target

    def leaves(target):
        if target & 0x80000000:
            for _, sub in entries(target & 0x7FFFFFFF):
                yield from leaves(sub)
        else:
            rva, size = struct.unpack_from("<II", data, base + target)
            yield data[to_offset(rva):to_offset(rva) + size]

    resources = {}
    for type_id, target in entries(0):
        resources[type_id] = list(leaves(target))
    return subsystem, resources


def _align4(n: int) -> int:
    return (n + 3) & ~3


def version_strings(record: bytes) -> dict[str, str]:
    """The texts of a VS_VERSIONINFO record (StringFileInfo), by key: ProductVersion -> "0.5.2"."""
    found: dict[str, str] = {}

    def walk(offset: int, end: int, depth: int) -> None:
        while offset + 6 <= end:
            length, value_len, kind = struct.unpack_from("<HHH", record, offset)
            if length == 0:
                return
            key_end = offset + 6
            while record[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = record[offset + 6:key_end].decode("utf-16-le")
            value_at = _align4(key_end + 2)
            # Depth 3 is a String entry: VS_VERSIONINFO > StringFileInfo > StringTable > String.
            if depth == 3 and kind == 1:
                text = record[value_at:value_at + 2 * value_len].decode("utf-16-le")
                found[key] = text.rstrip("\0")
            else:
                value_size = value_len * (2 if kind == 1 else 1)
                walk(_align4(value_at + value_size), offset + length, depth + 1)
            offset = _align4(offset + length)

    walk(0, len(record), 0)
    return found


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("uso: pe_resources.py PROGRAMA.exe", file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        _, resources = pe_resources(f.read())
    records = resources.get(RT_VERSION, [])
    if len(records) != 1:
        print(f"{argv[1]}: {len(records)} registros de versión (se esperaba uno)", file=sys.stderr)
        return 1
    texts = version_strings(records[0])
    print(texts.get("ProductName", ""), texts.get("ProductVersion", ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
