#!/usr/bin/env python3
"""Makes the release zip with cpack and checks it: it holds provctl.exe, the text for Windows
administrators (each heading underlined to its length), the licence, the third-party notices and
the bill of materials (which tests/sbom.py checks), and no test platform; the notices name each
library and start-up object the link map shows in provctl.exe and carry the MinGW-w64 runtime's,
winpthreads' and GCC's runtime licence texts; and the SHA-256 file beside it is right.

  package.py BUILD_DIR
"""
import glob
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

CONTENTS = ["LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt", "provctl.cdx.json",
            "provctl.exe"]
# What the toolchain always puts in: a map that names fewer has not been read right.
ALWAYS_LINKED = {"crt2.o", "libgcc.a", "libmingw32.a", "libmingwex.a", "libpthread.a",
                 "libstdc++.a"}
# A sentence of each licence text the notices must carry.
LICENCE_TEXTS = {
    "the MinGW-w64 runtime (ZPL 2.1)": "Names of the copyright holders must not be used to endorse",
    "winpthreads": "Files: mingw-w64-libraries/winpthreads/*",
    "the GCC Runtime Library Exception": "This GCC Runtime Library Exception (\"Exception\") is an",
}


def linked(build):
    """The toolchain's archives and objects the link map shows in provctl.exe, by file name."""
    names = set()
    with open(os.path.join(build, "provctl.map"), errors="replace") as f:
        for line in f:
            match = re.match(r"(/[^ (]+\.a)\(|LOAD (/[^ ]+\.o)$", line.rstrip("\n"))
            if match:
                names.add(os.path.basename(match.group(1) or match.group(2)))
    return names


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
            notices = archive.read("THIRD-PARTY-NOTICES.txt").decode() \
                if "THIRD-PARTY-NOTICES.txt" in names else ""
        if names != CONTENTS:
            problems.append(f"the zip holds {names}")
        for needed in ("-register", "-unregister", "-enum", "Run as administrator",
                       "exits with 5", "ANSI code page", "run the same -register command again",
                       "registry", "Windows 10", "Get-FileHash -Algorithm SHA256",
                       "certutil -hashfile", "Get-AuthenticodeSignature", "Unblock-File",
                       "%ProgramW6432%\\provctl", "BCryptAddContextFunction and",
                       "BCryptRemoveContextFunctionProvider and BCryptUnregisterProvider"):
            if needed not in readme:
                problems.append(f"README.txt lacks {needed!r}")
        # Each heading of README.txt is underlined exactly, with = or -.
        lines = readme.replace("\r\n", "\n").split("\n")
        for title, under in zip(lines, lines[1:]):
            if under and set(under) <= set("=-") and len(under) > 2 and len(under) != len(title):
                problems.append(f"README.txt: {title!r} underlined with {len(under)} characters")
        if not lines[0].startswith("provctl ") or not set(lines[1]) == {"="}:
            problems.append(f"README.txt does not open with its title: {lines[:2]}")
        if not licence.startswith("MIT License"):
            problems.append("LICENSE.txt is not the MIT licence")
        held = linked(build)
        if not ALWAYS_LINKED <= held:
            problems.append(f"the link map shows {sorted(held)}, "
                            f"not all of {sorted(ALWAYS_LINKED)}")
        listed = notices.split("The MinGW-w64 runtime")[0]
        unnamed = sorted(name for name in held if not re.search(rf"^  {re.escape(name)} ",
                                                                 listed, re.MULTILINE))
        if unnamed:
            problems.append(f"THIRD-PARTY-NOTICES.txt does not name {unnamed}")
        unified = notices.replace("\r\n", "\n")
        for what, sentence in LICENCE_TEXTS.items():
            if sentence not in unified:
                problems.append(f"THIRD-PARTY-NOTICES.txt lacks the licence text of {what}")
        for text, name in ((licence, "LICENSE.txt"), (readme, "README.txt"),
                           (notices, "THIRD-PARTY-NOTICES.txt")):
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
