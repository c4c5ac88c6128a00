#!/usr/bin/env python3
"""Configures a preset of the source tree into a folder of the test tree and builds it there, so
that tests leave nothing in the source tree but their own preset's build folder. With --plain, it
builds as a packager does instead: no preset, the given generator, the compiler's and CMake's
defaults (`cmake -S SOURCE -B BINARY -G GENERATOR`, then `cmake --build BINARY`, one job at a
time), from the source tree mounted read-only, so that a build step that writes into the source
tree, or into a folder that nothing made, fails. That build must print no compiler's warning (its
tests too are built optimised, as a packager's are), its provctl must be hardened as hardening.py
checks (_FORTIFY_SOURCE needs the optimisation a build that names no type is given), and cpack -G
DEB in it must say how a Debian package is configured instead.

  build.py SOURCE_DIR PRESET BINARY_DIR [TARGET]
  build.py --plain GENERATOR SOURCE_DIR BINARY_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from constants import SKIPPED  # noqa: E402
from verdict import tally, verdict  # noqa: E402

# The source tree bound read-only over an empty folder, in a mount namespace of this run's own.
READ_ONLY = ["unshare", "--map-root-user", "--mount", "sh", "-c",
             'mount --bind "$1" "$2" && mount -o remount,bind,ro "$2" && shift 2 && exec "$@"',
             "sh"]
MAKE_TOOLS = {"Ninja": "ninja", "Unix Makefiles": "make"}


def run_steps(name, steps, prefix=(), said=None):
    """Runs each step, its output shown; where said is a list, each step's output is added to it
    too."""
    for step in steps:
        print("+", " ".join(step), flush=True)
        if said is None:
            status = subprocess.run(list(prefix) + step).returncode
        else:
            done = subprocess.run(list(prefix) + step, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
            print(done.stdout, end="", flush=True)
            said.append(done.stdout)
            status = done.returncode
        if status != 0:
            print(f"build: {name} failed at: {' '.join(step)}")
            return tally("build", 0, 1)
    return tally("build", 1, 0)


def plain(generator, source, binary):
    tool = MAKE_TOOLS[generator]
    if shutil.which(tool) is None:
        print(f"skipped: {tool} not installed")
        return SKIPPED
    shutil.rmtree(binary, ignore_errors=True)
    os.makedirs(binary)
    with tempfile.TemporaryDirectory(prefix="provctl-source-") as view:
        prefix = READ_ONLY + [os.path.abspath(source), view]
        probe = subprocess.run(prefix + ["test", "!", "-w", view], capture_output=True,
                               text=True)
        if probe.returncode != 0:
            print(f"skipped: the source tree cannot be mounted read-only here "
                  f"({probe.stderr.strip() or 'it stayed writable'})")
            return SKIPPED
        steps = [["cmake", "-S", view, "-B", binary, "-G", generator],
                 ["cmake", "--build", binary]]
        said = []
        result = run_steps(f"a plain {generator} build", steps, prefix, said)
    if result != 0:
        return result
    provctl = os.path.join(binary, "provctl")
    if not os.access(provctl, os.X_OK):
        print(f"FAIL the build ended without {provctl}")
        return tally("build", 0, 1)
    problems = [f"the build warned: {line}" for line in "".join(said).splitlines()
                if re.search(r"\bwarning\b", line, re.IGNORECASE)]
    hardening = subprocess.run([sys.executable, os.path.join(HERE, "hardening.py"), provctl,
                                binary, "provctl_tool", "cng_store", "provctl"],
                               capture_output=True, text=True)
    print(hardening.stdout, end="")
    if hardening.returncode != 0:
        problems.append("the plain build's provctl is not hardened as hardening.py checks")
    packed = subprocess.run(["cpack", "-G", "DEB"], cwd=binary, capture_output=True, text=True)
    if packed.returncode == 0 or "-DPROVCTL_DEBIAN_PACKAGE=ON" not in packed.stdout + packed.stderr:
        problems.append(f"cpack -G DEB in the plain build exited {packed.returncode} without "
                        f"saying how to configure the package: {(packed.stdout + packed.stderr)[-400:]}")
    return verdict("plain build", problems, "built with no warning, hardened; cpack -G DEB says "
                   "what to set", checks=3)


def main():
    if sys.argv[1] == "--plain":
        return plain(*sys.argv[2:5])
    source, preset, binary = sys.argv[1:4]
    target = sys.argv[4:5]
    # The presets build with Ninja.
    if shutil.which("ninja") is None:
        print("skipped: ninja not installed (package ninja-build)")
        return SKIPPED
    steps = [["cmake", "-S", source, "--preset", preset, "-B", binary],
             ["cmake", "--build", binary] + (["--target"] + target if target else [])]
    return run_steps(preset, steps)


if __name__ == "__main__":
    sys.exit(main())
