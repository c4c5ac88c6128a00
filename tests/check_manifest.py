#!/usr/bin/env python3
"""Reads the RT_MANIFEST resource back out of a built .exe and checks what it asks of Windows:
execution level "asInvoker", uiAccess "false".

  check_manifest.py provctl.exe
"""
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

RT_MANIFEST = "24"


def main():
    manifest = subprocess.run(["wrestool", "-x", f"--type={RT_MANIFEST}", sys.argv[1]],
                              capture_output=True, check=True).stdout
    if not manifest:
        print("no RT_MANIFEST resource in", sys.argv[1])
        return 1
    levels = [element.attrib for element in ElementTree.fromstring(manifest).iter()
              if element.tag.endswith("}requestedExecutionLevel")]
    if levels != [{"level": "asInvoker", "uiAccess": "false"}]:
        print("requested execution levels:", levels)
        return 1
    print("manifest: asInvoker, uiAccess false")
    return 0


if __name__ == "__main__":
    sys.exit(main())
