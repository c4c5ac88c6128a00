#!/usr/bin/env python3
"""The executable is built as root's tools are hardened, as readelf sees it: placed at random
(position-independent, its own loader where it is static), its relocated data read-only before
main (GNU_RELRO and every symbol bound at start), no stack it may execute; its code compiled with
stack canaries (__stack_chk_fail referenced), checked string and memory functions (__*_chk
referenced), probed stack growth (-fstack-clash-protection) and marked branch targets and
returns (CET's IBT and SHSTK marks on each object, on x86).

  hardening.py EXECUTABLE [BUILD_FOLDER TARGET...]

The objects are those the build folder's compile_commands.json compiles for the given targets,
each read with its own compiler command: stack-clash probes show in the code only where a frame
is larger than a page, so the flag is read from the command that made it. A static executable
resolves its references inside itself, so they are read from those objects; a dynamic one's from
its own dynamic symbols.

The linker marks the executable for CET only where every object it links is marked. Where the
executable carries no marks, the C library's start files that the compiler links (Scrt1.o or
rcrt1.o, crti.o, crtn.o) must be what lacks them: CONTRIBUTING.md says which system's C library
is built so. An unmarked executable linked from marked start files is a failure, as a library
of the build's own, or one it links statically, has dropped the marks then.
"""
import json
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

MARKS = "IBT, SHSTK"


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


def last_of(words, choices):
    """The last of the words that is one of choices: the one the compiler goes by."""
    found = [word for word in words if word in choices]
    return found[-1] if found else None


def compiled_objects(folder, targets):
    """(object path, compiler command words) for each object of the targets."""
    with open(os.path.join(folder, "compile_commands.json")) as f:
        entries = json.load(f)
    objects = []
    for entry in entries:
        words = shlex.split(entry["command"])
        output = words[words.index("-o") + 1]
        if any(output.startswith(f"CMakeFiles/{target}.dir/") for target in targets):
            objects.append((os.path.join(entry["directory"], output), words))
    return objects


def start_files_unmarked(compiler, static):
    """The C library's start files the compiler links into such an executable that lack the
    marks, by name; empty where all carry them."""
    names = ["rcrt1.o" if static else "Scrt1.o", "crti.o", "crtn.o"]
    unmarked = []
    for name in names:
        path = subprocess.run([compiler, f"-print-file-name={name}"], capture_output=True,
                              text=True, check=True).stdout.strip()
        if not os.path.isabs(path) or MARKS not in readelf("-n", path):
            unmarked.append(name)
    return unmarked


def main():
    executable = sys.argv[1]
    folder, targets = (sys.argv[2], sys.argv[3:]) if len(sys.argv) > 2 else (None, [])
    problems, seen = [], []
    header = readelf("-h", executable)
    kind = re.search(r"Type:\s+(\w+)", header).group(1)
    x86 = re.search(r"Machine:\s+.*X86-64", header) is not None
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
    seen.append("static" if static else "dynamic PIE")

    objects = compiled_objects(folder, targets) if folder else []
    if folder and not objects:
        problems.append(f"no objects of {targets} in {folder}/compile_commands.json")
    referenced = set()
    for path, words in objects:
        name = os.path.relpath(path, folder)
        if not os.path.exists(path):
            problems.append(f"{name} not built")
            continue
        if static:
            referenced |= undefined(path, "-s")
        if last_of(words, {"-fstack-clash-protection", "-fno-stack-clash-protection"}) != \
                "-fstack-clash-protection":
            problems.append(f"{name} compiled without -fstack-clash-protection")
        if x86 and MARKS not in readelf("-n", path):
            problems.append(f"{name} has no {MARKS} marks")
    if objects:
        seen.append(f"{len(objects)} objects compiled with stack-clash protection"
                    f"{' and marked for CET' if x86 else ''}")
    if not static:
        referenced = undefined(executable, "--dyn-syms")

    if x86 and MARKS not in readelf("-n", executable):
        compiler = objects[0][1][0] if objects else "cc"
        unmarked = start_files_unmarked(compiler, static)
        if unmarked:
            seen.append(f"no CET marks on the executable: the C library's {', '.join(unmarked)} "
                        f"carry none")
        else:
            problems.append(f"no {MARKS} marks on the executable, though the C library's start "
                            f"files carry them: a library linked in lacks them "
                            f"(-Wl,-z,cet-report=warning names it)")
    elif x86:
        seen.append(f"marked {MARKS}")

    checked = sorted(name for name in referenced if re.fullmatch(r"__\w+_chk", name))
    if "__stack_chk_fail" not in referenced:
        problems.append("__stack_chk_fail referenced nowhere: no stack protector")
    if not checked:
        problems.append("no __*_chk function referenced: no _FORTIFY_SOURCE")
    seen.append(f"{len(names)} segments, checked functions {', '.join(checked)}")
    return verdict("hardening", problems, "; ".join(seen))


if __name__ == "__main__":
    sys.exit(main())
