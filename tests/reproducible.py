#!/usr/bin/env python3
"""Builds provctl.exe a second time, from the same sources in another folder and with the given
preset, and compares the bytes with the first build's; neither may hold the path of the folder it
was built in. Then packs the release zip and the MSI twice from the first build, a moment apart,
and once from the second, at one SOURCE_DATE_EPOCH: the three zips are the same bytes, and so are
the three MSIs, which hold no build path. Packed at another SOURCE_DATE_EPOCH, the MSI differs, and
so does its package code, derived from its content. The bill of materials beside them is the
same bytes three times too, and at the other SOURCE_DATE_EPOCH gives that time.

  reproducible.py SOURCE_DIR BUILD_DIR PRESET
"""
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402


EPOCH = 1766000000


def package_code(msi):
    shown = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                           check=True).stdout
    return re.search(r"^Revision number \(UUID\): (.*)$", shown, re.MULTILINE).group(1)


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
        zips, msis, boms = [], [], []
        # The last packing at another SOURCE_DATE_EPOCH: its MSI has other times, and so another
        # package code.
        for tree, epoch in ((build, EPOCH), (build, EPOCH), (again, EPOCH), (again, EPOCH + 1)):
            with tempfile.TemporaryDirectory(prefix="provctl-zip-") as out:
                time.sleep(1.1)  # so that every file packed has another time on the disk
                subprocess.run(["cpack", "--config", os.path.join(tree, "CPackConfig.cmake"),
                                "-B", out], check=True, capture_output=True,
                               env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)))
                zips += [open(path, "rb").read() for path in glob.glob(os.path.join(out, "*.zip"))]
                for path in glob.glob(os.path.join(out, "*.msi")):
                    msis.append((open(path, "rb").read(), package_code(path)))
                boms += [open(path, "rb").read() for path in glob.glob(os.path.join(out,
                                                                                   "*.cdx.json"))]
    hashes = [hashlib.sha256(image).hexdigest() for image in images]
    problems = []
    if hashes[0] != hashes[1]:
        differing = sum(a != b for a, b in zip(*images)) + abs(len(images[0]) - len(images[1]))
        problems.append(f"the builds differ in {differing} bytes: {hashes[0]} {hashes[1]}")
    zip_hashes = [hashlib.sha256(data).hexdigest() for data in zips[:3]]
    if len(zip_hashes) != 3 or len(set(zip_hashes)) != 1:
        problems.append(f"the release zips differ: {zip_hashes}")
    msi_hashes = [hashlib.sha256(data).hexdigest() for data, _ in msis]
    codes = [code for _, code in msis]
    if len(msis) != 4 or len(set(msi_hashes[:3])) != 1:
        problems.append(f"the MSIs differ: {msi_hashes[:3]}")
    elif msi_hashes[3] == msi_hashes[0] or codes[3] == codes[0]:
        problems.append(f"another SOURCE_DATE_EPOCH gives the same MSI or package code {codes}")
    bom_hashes = [hashlib.sha256(data).hexdigest() for data in boms]
    if len(boms) != 4 or len(set(bom_hashes[:3])) != 1:
        problems.append(f"the bills of materials differ: {bom_hashes[:3]}")
    elif json.loads(boms[3])["metadata"].get("timestamp") != time.strftime(
            "%Y-%m-%dT%H:%M:%SZ", time.gmtime(EPOCH + 1)):
        problems.append("the bill of materials does not take its time from SOURCE_DATE_EPOCH")
    scanned = [(image, path, folder) for image, (path, folder) in zip(images, paths.items())]
    if len(msis) > 2:
        scanned.append((msis[2][0], "the second tree's MSI", again))
    if len(boms) > 2:
        scanned.append((boms[2], "the second tree's bill of materials", again))
    for image, path, folder in scanned:
        for text in {folder, os.path.realpath(folder), os.path.realpath(source)}:
            if text.encode() in image or text.encode("utf-16-le") in image:
                problems.append(f"{path} holds the path {text}")
    return verdict("reproducible", problems,
                   f"sha256 {hashes[0]} and {hashes[1]}; zips {sorted(set(zip_hashes))}; "
                   f"MSIs {sorted(set(msi_hashes[:3]))}, package codes {sorted(set(codes))}; "
                   f"bills of materials {sorted(set(bom_hashes[:3]))}")


if __name__ == "__main__":
    sys.exit(main())
