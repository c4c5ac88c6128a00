#!/usr/bin/env python3
"""Runs a test that needs programs a machine may lack, or reports it skipped (CTest's 77) with
what is missing; CONTRIBUTING.md lists the Debian package of each.

  needs.py PROGRAM[,PROGRAM...] -- COMMAND...

The word "root" among the programs: the test changes the machine and needs root as well.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import SKIPPED  # noqa: E402


def main():
    split = sys.argv.index("--")
    wanted = [word for arg in sys.argv[1:split] for word in arg.split(",")]
    command = sys.argv[split + 1:]
    missing = [p for p in wanted if p != "root" and shutil.which(p) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (CONTRIBUTING.md names the packages)")
        return SKIPPED
    if "root" in wanted and os.geteuid() != 0:
        print("skipped: needs root")
        return SKIPPED
    sys.stdout.flush()
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main())
