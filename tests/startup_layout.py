#!/usr/bin/env python3
"""The code a listing executes lies close together in the release executable.

  startup_layout.py PROVCTL

The kernel maps an executable 64 KiB at a page fault, so each 64 KiB window of text a run touches
costs it a fault. This runs `PROVCTL -enum` on a store of 10 providers under callgrind, places
each function it executed by the executable's symbols, and fails when they fall into more windows
than the release link's start-up order leaves them in.
"""
import os
import re
import subprocess
import sys
import tempfile

WINDOW = 64 * 1024
# Laid out by the start-up order, a listing executes code in 14 windows under callgrind; linked in
# the archives' order, in 24.
MOST_WINDOWS = 16


def main():
    provctl = os.path.abspath(sys.argv[1])
    addresses = {}
    for line in subprocess.run(["nm", "--defined-only", provctl], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tTiW":
            addresses.setdefault(fields[2], []).append(int(fields[0], 16))
    with tempfile.TemporaryDirectory(prefix="startup-layout-") as folder:
        env = dict(os.environ, CNG_STORE=os.path.join(folder, "store.db"))
        for i in range(10):
            subprocess.run([provctl, "-register", f"Layout KSP {i}", f"layout{i}.dll", "Layout"],
                           env=env, check=True, stdout=subprocess.DEVNULL)
        profile = os.path.join(folder, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no",
                        f"--callgrind-out-file={profile}", provctl, "-enum"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        executed = set()
        with open(profile) as lines:
            for line in lines:
                found = re.match(r"^c?fn=\(\d+\) (\S+)$", line.rstrip("\n"))
                if found:
                    executed.add(re.sub(r"'\d+$", "", found.group(1)))
    placed = [name for name in executed if name in addresses]
    windows = {address // WINDOW for name in placed for address in addresses[name]}
    print(f"{len(placed)} functions executed, in {len(windows)} windows of 64 KiB")
    if len(placed) < 100:
        print("FAIL too few functions placed: the profile or the symbols were not read")
        return 1
    if len(windows) > MOST_WINDOWS:
        print(f"FAIL more than {MOST_WINDOWS} windows: the start-up order is stale or unused")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
