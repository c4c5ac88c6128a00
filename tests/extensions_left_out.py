#!/usr/bin/env python3
"""The static executable holds none of the SQLite extensions the store never uses: for each entry
point store/unused_extensions.cpp stands in for, no other function of the archive's object that
defines it is in the executable. Fails, too, where the archive no longer keeps them in objects of
their own, so that the stand-ins save nothing.

  extensions_left_out.py EXECUTABLE LIBSQLITE3_ARCHIVE
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import tally  # noqa: E402

ENTRY_POINTS = ["sqlite3Fts3Init", "sqlite3Fts5Init", "sqlite3RtreeInit", "sqlite3DbstatRegister",
                "sqlite3StmtVtabInit"]


def functions(command):
    """(object, name) of every function nm lists, file-local ones included."""
    listing = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "Tt":
            yield parts[0].split(":")[-2] if ":" in parts[0] else "", parts[2]


def main():
    executable, archive = sys.argv[1:3]
    objects = {}
    for member, name in functions(["nm", "-A", "--defined-only", archive]):
        objects.setdefault(member, set()).add(name)
    linked = {name for _, name in functions(["nm", "--defined-only", executable])}
    failures = passed = 0
    for entry in ENTRY_POINTS:
        holders = [member for member, symbols in objects.items() if entry in symbols]
        if not holders:
            print(f"skipped {entry}: no object of the archive defines it")
            continue
        for member in holders:
            others = objects[member] - set(ENTRY_POINTS)
            inside = sorted(others & linked)
            if inside or not others:
                failures += 1
                print(f"FAIL {member}, which defines {entry}, is in the executable: "
                      f"{inside[:3] or 'it defines nothing else'}")
            else:
                passed += 1
    return tally("extensions left out", passed, failures)


if __name__ == "__main__":
    sys.exit(main())
