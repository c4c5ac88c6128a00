#!/usr/bin/env python3
"""Runs a test that needs programs a machine may lack, or reports it skipped (CTest's 77) with
the true reason; CONTRIBUTING.md lists the Debian package of each.

  needs.py PROGRAM[,PROGRAM...] -- COMMAND...

The word "root" among the programs: the test changes the machine and needs root as well. Without
root that is the first reason given: an ordinary account's PATH leaves out the system folders
(/usr/sbin) where programs that only root runs lie, so a search on it would call them missing;
only a program in none of them is named besides. A program is looked for as the test runs it, by
name on this PATH; one that is not there but lies in a system folder is named as off PATH, not as
missing.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import SKIPPED  # noqa: E402

SYSTEM_FOLDERS = ["/usr/local/sbin", "/usr/sbin", "/sbin"]


def absent(program):
    """Why the test could not run program by name, or None where it could."""
    if shutil.which(program) is not None:
        return None
    found = shutil.which(program, path=os.pathsep.join(SYSTEM_FOLDERS))
    if found is not None:
        return f"{program} is in {os.path.dirname(found)}, which is not on PATH"
    return f"{program} not installed"


def main():
    split = sys.argv.index("--")
    wanted = [word for arg in sys.argv[1:split] for word in arg.split(",")]
    command = sys.argv[split + 1:]
    missing = [reason for reason in map(absent, (p for p in wanted if p != "root")) if reason]
    if "root" in wanted and os.geteuid() != 0:
        # What root's own PATH would not find either is still worth saying.
        missing = ["needs root"] + [reason for reason in missing if "not installed" in reason]
        print(f"skipped: {'; '.join(missing)}")
        return SKIPPED
    if missing:
        packages = " (CONTRIBUTING.md names the packages)" if any(
            "not installed" in reason for reason in missing) else ""
        print(f"skipped: {'; '.join(missing)}{packages}")
        return SKIPPED
    sys.stdout.flush()
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main())
