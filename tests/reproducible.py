#!/usr/bin/env python3
"""Builds provctl.exe a second time, from the same sources in another folder and with the given
preset, and compares the bytes with the first build's; neither may hold the path of the folder it
was built in. Then packs the release zip twice from the first build, a moment apart, and once from
the second: the three are the same bytes.

  reproducible.py SOURCE_DIR BUILD_DIR PRESET
"""
import glob
import hashlib
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402


def main():
    source, build, preset = sys.argv[1:4]
    first = os.path.join(build, "provctl.exe")
    with tempfile.TemporaryDirectory(prefix="provctl-again-") as again:
        for command in (["cmake", "--preset", preset, "-B", again, "-DBUILD_TESTING=OFF"],
                        ["cmake", "--build", again, "--target", "provctl"]):
            done = subprocess.run(command, cwd=source, capture_output=True, text=True)
            if done.returncode != 0:
                print(" ".join(command), "failed:\n", done.stdout, done.stderr)
                return 1
        second = os.path.join(again, "provctl.exe")
        images = [open(path, "rb").read() for path in (first, second)]
        paths = {first: build, second: again}
        zips = []
        for tree in (build, build, again):
            with tempfile.TemporaryDirectory(prefix="provctl-zip-") as out:
                time.sleep(1.1)  # so that every file packed has another time on the disk
                subprocess.run(["cpack", "--config", os.path.join(tree, "CPackConfig.cmake"),
                                "-B", out], check=True, capture_output=True)
                zips += [open(path, "rb").read() for path in glob.glob(os.path.join(out, "*.zip"))]
    hashes = [hashlib.sha256(image).hexdigest() for image in images]
    problems = []
    if hashes[0] != hashes[1]:
        differing = sum(a != b for a, b in zip(*images)) + abs(len(images[0]) - len(images[1]))
        problems.append(f"the builds differ in {differing} bytes: {hashes[0]} {hashes[1]}")
    zip_hashes = [hashlib.sha256(data).hexdigest() for data in zips]
    if len(zip_hashes) != 3 or len(set(zip_hashes)) != 1:
        problems.append(f"the release zips differ: {zip_hashes}")
    for image, (path, folder) in zip(images, paths.items()):
        for text in {folder, os.path.realpath(folder), os.path.realpath(source)}:
            if text.encode() in image:
                problems.append(f"{path} holds the path {text}")
    return verdict("reproducible", problems,
                   f"sha256 {hashes[0]} and {hashes[1]}; zips {sorted(set(zip_hashes))}")


if __name__ == "__main__":
    sys.exit(main())
