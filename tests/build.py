#!/usr/bin/env python3
"""Configures a preset of the source tree into a folder of the test tree and builds it there, so
that tests leave nothing in the source tree but their own preset's build folder.

  build.py SOURCE_DIR PRESET BINARY_DIR [TARGET]
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import SKIPPED  # noqa: E402


def main():
    source, preset, binary = sys.argv[1:4]
    target = sys.argv[4:5]
    # The presets build with Ninja.
    if shutil.which("ninja") is None:
        print("skipped: ninja not installed (package ninja-build)")
        return SKIPPED
    steps = [["cmake", "-S", source, "--preset", preset, "-B", binary],
             ["cmake", "--build", binary] + (["--target"] + target if target else [])]
    for step in steps:
        print("+", " ".join(step), flush=True)
        if subprocess.run(step).returncode != 0:
            print(f"build: {preset} failed at: {' '.join(step)}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
