#!/usr/bin/env python3
"""Writes the release link's symbol ordering file from what provctl runs.

  cmake/startup_order.py PROVCTL [OUT]    OUT defaults to cmake/startup_order.txt

Runs PROVCTL under valgrind for -enum, -register and -unregister on a scratch store and lists
the functions they execute in the order they first run, -enum's first, so that lld lays them out
at the start of the text in that order: a run then touches few 64 KiB windows of the image and
goes through its code mostly forwards, which the processor's prefetching rewards. Valgrind's CPU
has no AVX-512, so glibc's string functions are listed in every variant the binary has; its ifunc
resolvers and the set-up of the vDSO, which valgrind does not give a program, go first.
Run it again after a change to the code a run goes through, or to the toolchain or SQLite.
"""
import bisect
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Run once untraced, so that the store and its KEY_STORAGE function are there.
SETUP = ["-register", "Ordering Key Storage Provider 1", "order1.dll", "Order"]
# The listing first: it is the run whose start-up is timed.
RUNS = [
    ["-enum"],
    ["-register", "Ordering Key Storage Provider 2", "order2.dll", "Order"],
    ["-unregister", "Ordering Key Storage Provider 2"],
]
# glibc's multiarch variants: __strlen_avx2, __memcpy_evex_unaligned_erms and the like.
VARIANT = re.compile(r"^(__[a-z0-9]+_)(sse2|sse4_1|sse4_2|sse42|ssse3|avx|avx2|evex|avx512)")
# What a static glibc runs to find the vDSO's functions.
VDSO = ["_dl_new_object", "_dl_setup_hash", "_dl_add_to_namespace_list", "_dl_lookup_symbol_x",
        "do_lookup_x", "check_match", "_dl_name_match_p"]


def executed(provctl, args, env, folder, functions):
    """The functions a run executes, in the order each first runs."""
    log = os.path.join(folder, "blocks.txt")
    # Without chasing, every function entered starts a block of its own.
    subprocess.run(["valgrind", "--tool=lackey", "--trace-superblocks=yes", "--vex-guest-chase=no",
                    f"--log-file={log}", provctl] + args, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    starts = [start for start, _, _ in functions]
    names = []
    with open(log) as blocks:
        for line in blocks:
            if line.startswith("SB "):
                address = int(line[3:], 16)
                at = bisect.bisect_right(starts, address) - 1
                if at >= 0 and address < functions[at][1]:
                    names.append(functions[at][2])
    return names


def main():
    provctl = os.path.abspath(sys.argv[1])
    target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "startup_order.txt")
    functions = []
    symbols = subprocess.run(["nm", "--defined-only", "--print-size", "--numeric-sort", provctl],
                             check=True, capture_output=True, text=True).stdout
    for line in symbols.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "tTiW":
            start = int(fields[0], 16)
            functions.append((start, start + int(fields[1], 16), fields[3]))
    code = {name for _, _, name in functions}
    with tempfile.TemporaryDirectory(prefix="startup-order-") as folder:
        env = dict(os.environ, CNG_STORE=os.path.join(folder, "store.db"))
        subprocess.run([provctl] + SETUP, env=env, check=True, stdout=subprocess.DEVNULL)
        ran = []
        for args in RUNS:
            ran += executed(provctl, args, env, folder, functions)
    order = sorted(name for name in code if name.endswith("_ifunc")) + VDSO
    for name in dict.fromkeys(ran):
        variant = VARIANT.match(name)
        order += sorted(n for n in code if n.startswith(variant.group(1))) if variant else [name]
    seen = set()
    with open(target, "w") as out:
        out.write("# The functions a run executes, in the order they first run, for lld to lay out\n"
                  "# so: written by cmake/startup_order.py, not by hand.\n")
        for name in order:
            if name in code and name not in seen:
                seen.add(name)
                out.write(name + "\n")
    print(f"{len(seen)} functions written to {target}")


if __name__ == "__main__":
    main()
