#!/usr/bin/env python3
"""The stack canary of provctl.exe, through a probe built with the same start-up code: each run
seeds its own value (never the built-in one, its lowest byte zero), and a smashed stack ends the
process with STATUS_STACK_BUFFER_OVERRUN.

  stack_guard.py LAUNCHER stack_guard_probe.exe
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

BUILT_IN = 0x2B992DDFA232
STATUS_STACK_BUFFER_OVERRUN = 0xC0000409
RUNS = 4


def main():
    launcher, probe = sys.argv[1:3]
    problems = []
    seeds = []
    for _ in range(RUNS):
        done = subprocess.run([launcher, probe], capture_output=True, text=True, timeout=60)
        seeds.append(int(done.stdout.strip() or "0", 16))
    if len(set(seeds)) != RUNS or BUILT_IN in seeds or 0 in seeds:
        problems.append(f"the canaries of {RUNS} runs: {[hex(seed) for seed in seeds]}")
    if any(seed & 0xFF for seed in seeds):
        problems.append("a canary's lowest byte is not zero")
    # Wine hands on the exit status's lowest byte only, as a Linux process has no more.
    smashed = subprocess.run([launcher, probe, "x" * 64], capture_output=True, timeout=60)
    if smashed.returncode != STATUS_STACK_BUFFER_OVERRUN & 0xFF or \
            b"returned" in smashed.stdout:
        problems.append(f"a smashed stack exits {smashed.returncode} and writes "
                        f"{smashed.stdout!r}, expected {STATUS_STACK_BUFFER_OVERRUN & 0xFF} "
                        f"(STATUS_STACK_BUFFER_OVERRUN) before the function returns")
    return verdict("stack_guard", problems,
                   f"canaries {[hex(seed) for seed in seeds]}; smashed stack exit "
                   f"{smashed.returncode}")


if __name__ == "__main__":
    sys.exit(main())
