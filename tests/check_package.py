#!/usr/bin/env python3
"""Makes the release zip with cpack and checks that it holds provctl.exe and the README, and no
test platform.

  check_package.py BUILD_DIR
"""
import glob
import os
import subprocess
import sys
import tempfile
import zipfile


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                       check=True, capture_output=True)
        zips = glob.glob(os.path.join(out, "*.zip"))
        if len(zips) != 1:
            print("expected one zip, got", zips)
            return 1
        names = sorted(zipfile.ZipFile(zips[0]).namelist())
    if names != ["README.md", "provctl.exe"]:
        print("the zip holds", names)
        return 1
    print("package:", os.path.basename(zips[0]), names)
    return 0


if __name__ == "__main__":
    sys.exit(main())
