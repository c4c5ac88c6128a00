#!/usr/bin/env python3
"""The Unicode version the manual page states is the one the case table was built from: the
table is made at build time from the build machine's Unicode data, whatever its version.

  case_table_version.py MANUAL_PAGE CASE_TABLE
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402


def main():
    manual, table = sys.argv[1:3]
    stated = re.findall(r"Unicode\s+(\d+\.\d+\.\d+)", open(manual, encoding="utf-8").read())
    built = re.search(r'#define UNICODE_CASE_VERSION "([^"]+)"',
                      open(table, encoding="ascii").read())
    problems = []
    if built is None:
        problems.append(f"{table} defines no UNICODE_CASE_VERSION")
    if not stated:
        problems.append(f"{manual} states no Unicode version")
    elif built and set(stated) != {built.group(1)}:
        problems.append(f"{manual} states Unicode {', '.join(sorted(set(stated)))}; the case "
                        f"table is built from {built.group(1)}")
    return verdict("case table version", problems,
                   f"stated {', '.join(sorted(set(stated)))}, built "
                   f"{built.group(1) if built else 'unknown'}")


if __name__ == "__main__":
    sys.exit(main())
