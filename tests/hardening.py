#!/usr/bin/env python3
"""The executable is built as root's tools are hardened, as readelf sees it: placed at random
(position-independent, its own loader where it is static), its relocated data read-only before
main (GNU_RELRO and every symbol bound at start), no stack it may execute; its code compiled with
stack canaries (__stack_chk_fail referenced), checked string and memory functions (__*_chk
referenced) and marked branch targets and returns (CET's IBT and SHSTK marks on each object).

  hardening.py EXECUTABLE [OBJECT_FOLDER...]

A static executable resolves its references inside itself, so the references are read from the
objects it was linked from, given by their folders; a dynamic one's from its own dynamic symbols.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True,
                          check=True).stdout


def undefined(path, option):
    """Names the file refers to and does not define."""
    names = set()
    for line in readelf(option, path).splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[6] == "UND":
            names.add(parts[7].split("@")[0])
    return names


def main():
    executable, folders = sys.argv[1], sys.argv[2:]
    problems, seen = [], []
    header = readelf("-h", executable)
    kind = re.search(r"Type:\s+(\w+)", header).group(1)
    if kind != "DYN":
        problems.append(f"ELF type {kind}, not DYN: not position-independent")
    segments = readelf("-l", executable)
    names = set(re.findall(r"^\s+([A-Z_]+)\s+0x", segments, re.M))
    static = "INTERP" not in names
    if "DYNAMIC" not in names:
        problems.append("no DYNAMIC segment: a static executable that cannot relocate itself")
    if "GNU_RELRO" not in names:
        problems.append("no GNU_RELRO segment")
    stack = re.search(r"^\s+GNU_STACK\s+.*\s(R?W?E?)\s+0x\w+$", segments, re.M)
    if stack is None or "E" in stack.group(1):
        problems.append(f"stack executable or unmarked: {stack.group(0) if stack else 'no GNU_STACK'}")
    dynamic = readelf("-d", executable)
    if not re.search(r"\(FLAGS\)\s+.*BIND_NOW", dynamic) or \
            not re.search(r"\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic):
        problems.append("symbols not all bound at start (no BIND_NOW)")
    if not re.search(r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", dynamic):
        problems.append("not marked PIE in its dynamic section")

    if static:
        objects = sorted(os.path.join(root, name) for folder in folders
                         for root, _, files in os.walk(folder) for name in files
                         if name.endswith(".o"))
        if not objects:
            problems.append(f"a static executable, and no objects in {folders}")
        referenced = set()
        for path in objects:
            referenced |= undefined(path, "-s")
            if "IBT, SHSTK" not in readelf("-n", path):
                problems.append(f"{os.path.basename(path)} has no IBT and SHSTK marks")
        seen.append(f"static, {len(objects)} objects")
    else:
        referenced = undefined(executable, "--dyn-syms")
        seen.append("dynamic PIE")
    checked = sorted(name for name in referenced if re.fullmatch(r"__\w+_chk", name))
    if "__stack_chk_fail" not in referenced:
        problems.append("__stack_chk_fail referenced nowhere: no stack protector")
    if not checked:
        problems.append("no __*_chk function referenced: no _FORTIFY_SOURCE")
    seen.append(f"{len(names)} segments, checked functions {', '.join(checked)}")
    return verdict("hardening", problems, "; ".join(seen))


if __name__ == "__main__":
    sys.exit(main())
