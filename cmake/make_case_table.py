#!/usr/bin/env python3
"""Writes the store's uppercase table from Unicode's own data: every code point of the Basic
Multilingual Plane with a simple uppercase mapping inside it, as (unit, uppercase) pairs in order,
and the version of the data.

  make_case_table.py UNICODE_DATA_FOLDER OUTPUT
"""
import os
import re
import sys


def main():
    folder, output = sys.argv[1:3]
    with open(os.path.join(folder, "DerivedAge.txt"), encoding="utf-8") as age:
        version = re.match(r"# DerivedAge-([0-9.]+)\.txt", age.readline()).group(1)
    pairs = []
    with open(os.path.join(folder, "UnicodeData.txt"), encoding="utf-8") as data:
        for line in data:
            fields = line.split(";")
            unit, upper = int(fields[0], 16), fields[12]
            if unit <= 0xFFFF and upper and int(upper, 16) <= 0xFFFF:
                pairs.append((unit, int(upper, 16)))
    # Ninja makes an output's folder before it runs the command; make does not.
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output + ".tmp", "w", encoding="ascii") as out:
        out.write(f"// Made by make_case_table.py from Unicode {version}'s UnicodeData.txt.\n")
        out.write(f'#define UNICODE_CASE_VERSION "{version}"\n')
        out.write("#define UNICODE_UPPERCASE_PAIRS \\\n")
        for unit, upper in pairs:
            out.write(f"    {{0x{unit:04X}, 0x{upper:04X}}}, \\\n")
        out.write("\n")
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
