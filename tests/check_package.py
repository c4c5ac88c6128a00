#!/usr/bin/env python3
"""Makes the release zip with cpack and checks it: it holds provctl.exe, the text for Windows
administrators and the licence, and no test platform; and the SHA-256 file beside it is right.

  check_package.py BUILD_DIR
"""
import glob
import hashlib
import os
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

CONTENTS = ["LICENSE.txt", "README.txt", "provctl.exe"]


def make_zip(build, out):
    subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                   check=True, capture_output=True)
    return glob.glob(os.path.join(out, "*.zip"))


def main():
    build = sys.argv[1]
    problems = []
    with tempfile.TemporaryDirectory() as first:
        zips = make_zip(build, first)
        if len(zips) != 1:
            print("FAIL expected one zip, got", zips)
            return 1
        release = zips[0]
        data = open(release, "rb").read()
        digest = hashlib.sha256(data).hexdigest()
        with zipfile.ZipFile(release) as archive:
            names = sorted(archive.namelist())
            readme = archive.read("README.txt").decode() if "README.txt" in names else ""
            licence = archive.read("LICENSE.txt").decode() if "LICENSE.txt" in names else ""
        if names != CONTENTS:
            problems.append(f"the zip holds {names}")
        for needed in ("-register", "-unregister", "-enum", "Run as administrator",
                       "exits with 5", "ANSI code page", "run the same -register command again",
                       "registry", "Windows 10", "Get-FileHash -Algorithm SHA256",
                       "certutil -hashfile", "Get-AuthenticodeSignature"):
            if needed not in readme:
                problems.append(f"README.txt lacks {needed!r}")
        if not licence.startswith("MIT License"):
            problems.append("LICENSE.txt is not the MIT licence")
        for text, name in ((licence, "LICENSE.txt"), (readme, "README.txt")):
            if text.count("\n") != text.count("\r\n"):
                problems.append(f"{name} has lines not ended by CRLF")
        try:
            recorded = open(release + ".sha256").read().split()
        except OSError:
            recorded = []
        if recorded[:1] != [digest]:
            problems.append(f"checksum file says {recorded}, the zip's SHA-256 is {digest}")
    return verdict("package", problems, f"{os.path.basename(release)} {names} sha256 {digest}")


if __name__ == "__main__":
    sys.exit(main())
