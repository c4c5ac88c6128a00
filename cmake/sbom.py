#!/usr/bin/env python3
"""Writes the CycloneDX JSON bill of materials of a linked provctl: the tool itself, with the
SHA-256 of the executable as shipped, and each Debian package whose code the executable holds or
loads, read from the linker's map: the archive members and objects linked in statically, and, for
a dynamic executable, the shared libraries it names as NEEDED and its program interpreter. Code
from the build folder is the project's own. Each package is named with its installed version,
architecture, licence and package URL; a package whose licence is not stated below stops the
build, so a library linked in later is never listed without one.

The document is the same for the same sources and toolchain: its time is SOURCE_DATE_EPOCH, or
the last commit's, or none outside a checkout; its serial number is derived from its content.

  sbom.py --map MAP --build-dir DIR --executable FILE --source-dir DIR --version VERSION
          --description TEXT --supplier NAME --out FILE [--objdump OBJDUMP]
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import uuid
from urllib.parse import quote

SPEC_VERSION = "1.6"
# By the Debian source package: what it is, its licences as its copyright file gives them for
# the parts provctl links (SPDX identifiers where SPDX has one, else the copyright file's own
# short name), and its product in the NVD's CPE dictionary, which vulnerability feeds match on.
SOURCES = {
    "mingw-w64": {
        "description": "the MinGW-w64 runtime: its C runtime start-up and libraries, the import "
                       "libraries of the Windows DLLs it calls, and winpthreads",
        # The runtime's default licence, winpthreads', and those of its start-up code (public
        # domain) and its printf and number conversion (Lucent's gdtoa, Keith Marshall's
        # formatter), which provctl.exe links. The copyright file gives each source file's: code
        # that takes in members of other files (getopt, the profiler) must be checked against it.
        "licenses": [{"license": {"id": "ZPL-2.1"}}, {"license": {"id": "MIT"}},
                     {"license": {"name": "public-domain"}}, {"license": {"name": "Lucent"}},
                     {"license": {"name": "Keith-Marshall"}}],
    },
    "gcc-mingw-w64": {
        "description": "GCC's runtime libraries and start-up objects for MinGW-w64",
        "licenses": [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}],
        "cpe": "gnu:gcc",
    },
    "gcc-12": {
        "description": "GCC's runtime libraries and start-up objects",
        "licenses": [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}],
        "cpe": "gnu:gcc",
    },
    "glibc": {
        "description": "the GNU C library",
        "licenses": [{"expression": "LGPL-2.1-or-later"}],
        "cpe": "gnu:glibc",
    },
    "sqlite3": {
        "description": "SQLite, the database library the stand-in store is kept in",
        "licenses": [{"license": {"id": "blessing"}}],
        "cpe": "sqlite:sqlite",
    },
}
PROVCTL = "provctl"


def dpkg(*arguments):
    done = subprocess.run(["dpkg-query", *arguments], capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def linked_parts(map_path, build_dir):
    """The files outside the build folder that the map shows linked: archives a member was taken
    from, objects and shared objects (or the linker scripts that stand for them) loaded; each as
    the linker named it, normalised."""
    parts = []
    with open(map_path, errors="replace") as lines:
        for line in lines:
            match = re.match(r"([^ (]+\.a)\(|LOAD (\S+)$", line.rstrip("\n"))
            # An archive counts by the members taken from it, not by being searched.
            if not match or (match.group(2) or "").endswith(".a"):
                continue
            path = os.path.normpath(os.path.join(build_dir, match.group(1) or match.group(2)))
            if os.path.realpath(path).startswith(os.path.realpath(build_dir) + os.sep):
                continue
            if path not in parts:
                parts.append(path)
    return parts


def elf_interpreter(path):
    """The program interpreter a 64-bit little-endian ELF executable asks for, or None."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:6] != b"\x7fELF\x02\x01":
        return None
    offset, = struct.unpack_from("<Q", data, 0x20)
    size, count = struct.unpack_from("<HH", data, 0x36)
    for i in range(count):
        kind, _, at, _, _, length = struct.unpack_from("<IIQQQQ", data, offset + i * size)
        if kind == 3:  # PT_INTERP
            return data[at:at + length].rstrip(b"\0").decode()
    return None


def dynamic(objdump, path, tag):
    """The values of one entry of an ELF file's dynamic section (NEEDED, SONAME)."""
    shown = subprocess.run([objdump, "-p", path], capture_output=True, text=True).stdout
    return re.findall(rf"^\s+{tag}\s+(\S+)$", shown, re.MULTILINE)


def shared_object(path):
    """A shared object, or a linker script that stands for one (libc.so)."""
    return path.endswith(".so") or ".so." in os.path.basename(path)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def owner(path):
    """(package, the path as dpkg knows it) for a file, through symbolic links and the merged
    /usr, whose /lib files dpkg records by their old names."""
    real = os.path.realpath(path)
    candidates = [real]
    if real.startswith("/usr/lib"):
        candidates.append(real[len("/usr"):])
    candidates.append(path)
    for candidate in candidates:
        found = dpkg("-S", candidate)
        if found:
            for line in found.splitlines():
                if not line.startswith("diversion "):
                    return line.split(": ")[0].split(":")[0], candidate
    sys.exit(f"sbom.py: no package owns {path}, which provctl holds")


def distribution():
    fields = {}
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            fields[key] = value.strip('"')
    return fields.get("ID", "debian"), fields.get("VERSION_ID", "")


def package_url(distro, release, name, version, arch):
    # As packageurl-js writes it: the name percent-encoded, the version keeping its "+".
    qualifiers = f"arch={arch}" + (f"&distro={distro}-{release}" if release else "")
    return f"pkg:deb/{distro}/{quote(name, safe='')}@{quote(version, safe='+:~')}?{qualifiers}"


def upstream(version):
    """A Debian version without its epoch and its Debian revision."""
    return version.split(":", 1)[-1].rsplit("-", 1)[0]


def components(parts):
    distro, release = distribution()
    held = {}
    for part in parts:
        package, known_as = owner(part)
        held.setdefault(package, []).append(known_as)
    found = []
    for package in sorted(held):
        version, arch, source = dpkg("-W", "-f=${Version}\t${Architecture}\t${source:Package}",
                                     package).split("\t")
        if source not in SOURCES:
            sys.exit(f"sbom.py: provctl holds code of {package} (source package {source}), "
                     f"whose licence cmake/sbom.py does not state: add it to SOURCES")
        known = SOURCES[source]
        purl = package_url(distro, release, package, version, arch)
        component = {
            "type": "library",
            "bom-ref": purl,
            "supplier": {"name": "Debian"},
            "name": package,
            "version": version,
            "description": known["description"],
            "licenses": known["licenses"],
        }
        if "cpe" in known:
            component["cpe"] = f"cpe:2.3:a:{known['cpe']}:{upstream(version)}:*:*:*:*:*:*:*"
        component["purl"] = purl
        component["evidence"] = {"occurrences": [{"location": path}
                                                 for path in sorted(set(held[package]))]}
        found.append(component)
    return found


def timestamp(source_dir):
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not re.fullmatch(r"[0-9]+", epoch):
        done = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=source_dir,
                              capture_output=True, text=True)
        epoch = done.stdout.strip() if done.returncode == 0 else ""
    if not epoch:
        return None
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def main():
    parser = argparse.ArgumentParser()
    for option in ("map", "build-dir", "executable", "source-dir", "version", "description",
                   "supplier", "out"):
        parser.add_argument(f"--{option}", required=True)
    parser.add_argument("--objdump")
    args = parser.parse_args()

    parts = linked_parts(args.map, args.build_dir)
    interpreter = elf_interpreter(args.executable)
    if interpreter:
        # A dynamic executable: of the shared objects given to the linker, those it loads.
        needed = set(dynamic(args.objdump, args.executable, "NEEDED"))
        parts = [part for part in parts if not shared_object(part) or
                 is_elf(part) and set(dynamic(args.objdump, part, "SONAME")) & needed]
        parts.append(interpreter)
    with open(args.executable, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    held = components(parts)

    metadata = {"lifecycles": [{"phase": "build"}]}
    when = timestamp(args.source_dir)
    if when:
        metadata = {"timestamp": when, **metadata}
    metadata["component"] = {
        "type": "application",
        "bom-ref": PROVCTL,
        "supplier": {"name": args.supplier},
        "name": PROVCTL,
        "version": args.version,
        "description": args.description,
        "hashes": [{"alg": "SHA-256", "content": digest}],
        "licenses": [{"license": {"id": "MIT"}}],
    }
    bom = {"bomFormat": "CycloneDX", "specVersion": SPEC_VERSION, "version": 1,
           "metadata": metadata, "components": held,
           "dependencies": [{"ref": PROVCTL,
                             "dependsOn": [component["bom-ref"] for component in held]}]}
    # The serial number names this content: the same document, the same number.
    content = json.dumps(bom, sort_keys=True).encode()
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "sha256:" + hashlib.sha256(content).hexdigest())
    bom = {"bomFormat": bom.pop("bomFormat"), "specVersion": bom.pop("specVersion"),
           "serialNumber": f"urn:uuid:{serial}", **bom}
    with open(args.out + ".new", "w") as f:
        f.write(json.dumps(bom, indent=2) + "\n")
    os.replace(args.out + ".new", args.out)


if __name__ == "__main__":
    main()
