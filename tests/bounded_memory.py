#!/usr/bin/env python3
"""A listing's and a change's memory is bounded by the store file's size: under an address-space
limit (ulimit -v) of what a run on a store of one provider needs, plus five times the file's
size, -enum and -register of a large store go through; under that need plus half the file's size
they cannot, and say so with STATUS_NO_MEMORY and their usual exit status, never with a signal.

  bounded_memory.py PROVCTL POPULATE
"""
import os
import resource
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import STATUS_NO_MEMORY, printed  # noqa: E402
from verdict import verdict  # noqa: E402

PROVIDERS = 40000
NO_MEMORY = printed(STATUS_NO_MEMORY)


def run(program, store, args, limit):
    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return subprocess.run([program] + args, env=dict(os.environ, CNG_STORE=store),
                          preexec_fn=limited, capture_output=True, text=True, errors="replace",
                          timeout=120)


def least_limit(program, store):
    """The smallest address space, to 256 KiB, in which a listing of store goes through."""
    low, high = 1 << 20, 1 << 32
    while high - low > 1 << 18:
        middle = (low + high) // 2
        done = run(program, store, ["-enum"], middle)
        if done.returncode == 0 and not done.stderr:
            high = middle
        else:
            low = middle
    return high


def main():
    program, populate = sys.argv[1:3]
    problems = []
    with tempfile.TemporaryDirectory(prefix="bounded-memory-") as top:
        small = os.path.join(top, "small.db")
        large = os.path.join(top, "large.db")
        subprocess.run([sys.executable, populate, program, small, "1"], check=True)
        subprocess.run([sys.executable, populate, program, large, str(PROVIDERS)], check=True)
        size = os.path.getsize(large)
        base = least_limit(program, small)
        calls = [["-enum"], ["-register", "New KSP", "new.dll", "New"]]
        for args in calls:
            done = run(program, large, args, base + 5 * size)
            if done.returncode != 0 or done.stderr:
                problems.append(f"{args[0]} of {size} bytes in {base} + 5 x {size}: exit "
                                f"{done.returncode}, {done.stderr.strip()!r}")
            elif args[0] == "-enum" and len(done.stdout.splitlines()) != PROVIDERS:
                problems.append(f"-enum listed {len(done.stdout.splitlines())} of {PROVIDERS}")
        for args, exit_status in zip(calls, (0, 1)):
            done = run(program, large, args, base + size // 2)
            lines = done.stderr.splitlines()
            if done.returncode != exit_status or not lines or \
                    not lines[0].endswith(f" {NO_MEMORY}"):
                problems.append(f"{args[0]} in {base} + {size} / 2: exit {done.returncode}, "
                                f"{lines[:1]}, where STATUS_NO_MEMORY was due")
    return verdict("bounded memory", problems,
                   f"a store of {size} bytes, a run of one provider in {base} bytes", checks=4)


if __name__ == "__main__":
    sys.exit(main())
