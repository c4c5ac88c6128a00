#!/usr/bin/env python3
"""Every status the stand-in store can answer stands in README.md's table of the store's statuses,
with its value as the tool prints it; the manual page's table says what README's says (the manual
test holds the two together). A status the code gains without a row fails here.

  status_tables.py SOURCE_DIR
"""
import glob
import os
import re
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import printed  # noqa: E402
from verdict import tally  # noqa: E402

# The answers the tool itself singles out, each with an exit status and message of its own in
# README's usage section, and success.
OWN_ANSWERS = {"STATUS_SUCCESS", "STATUS_OBJECT_NAME_COLLISION", "STATUS_NOT_FOUND"}
TABLE = "| what is at the store's path | status |"


def main():
    source = sys.argv[1]
    named = set()
    for path in glob.glob(os.path.join(source, "store", "*.[ch]*")):
        named |= set(re.findall(r"\bSTATUS_[A-Z_]+\b", open(path).read()))
    with open(os.path.join(source, "platform", "cng.h")) as header:
        values = {name: int(value, 16) for name, value in
                  re.findall(r"#define (STATUS_[A-Z_]+) \(\(NTSTATUS\)0x([0-9A-F]+)L\)", header.read())}
    readme = open(os.path.join(source, "README.md")).read()
    rows = readme[readme.index(TABLE):].split("\n\n")[0]
    listed = dict(re.findall(r"\| (STATUS_[A-Z_]+), (-?\d+) \|$", rows, re.M))
    passed = failed = 0
    for status in sorted(named - OWN_ANSWERS):
        value = values.get(status)
        if status not in listed:
            print(f"FAIL {status}: answered by store/, in no row of README's table")
        elif value is None or int(listed[status]) != printed(value):
            print(f"FAIL {status}: README gives {listed[status]}, platform/cng.h "
                  f"{printed(value) if value is not None else 'no value'}")
        else:
            passed += 1
            continue
        failed += 1
    for status in sorted(set(listed) - named):
        print(f"FAIL {status}: in README's table, answered nowhere in store/")
        failed += 1
    return tally("status tables", passed, failed)


if __name__ == "__main__":
    sys.exit(main())
