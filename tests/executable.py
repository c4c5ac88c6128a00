#!/usr/bin/env python3
"""Reads a built provctl.exe back: the DLLs it imports at start-up (KnownDLLs only), bcrypt.dll
imported lazily through a delay-load descriptor and the call that limits the search before it, the
hardening bits of its PE header and its relocations, its RT_MANIFEST (execution level "asInvoker",
uiAccess "false", the project's version) and its version resource.

  executable.py provctl.exe OBJDUMP VERSION COPYRIGHT
"""
import os
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

RT_VERSION = "16"
RT_MANIFEST = "24"
# Loaded before main runs, so each must be one of Windows' KnownDLLs, which come from the system
# folder whatever the search order; bcrypt.dll is not one, and is imported lazily instead.
IMPORTS = {"kernel32.dll", "msvcrt.dll"}
DELAYED = b"bcrypt.dll\0"
IMAGE_BASE_OF = re.compile(r"^ImageBase\s+([0-9a-fA-F]+)", re.MULTILINE)
# IMAGE_DLLCHARACTERISTICS_*: each a hardening a Windows review checks for.
CHARACTERISTICS = {"HIGH_ENTROPY_VA": 0x0020, "DYNAMIC_BASE": 0x0040, "NX_COMPAT": 0x0100,
                   "TERMINAL_SERVER_AWARE": 0x8000}


def resource(exe, kind):
    # Without --raw, wrestool extracts only the kinds it knows as files (icons, cursors).
    return subprocess.run(["wrestool", "-x", "--raw", f"--type={kind}", exe],
                          capture_output=True, check=True).stdout


def align(offset):
    return (offset + 3) & ~3


def version_node(block, offset):
    """One node of a VS_VERSIONINFO tree: (key, value, children), and its length in bytes."""
    length, value_length, kind = struct.unpack_from("<HHH", block, offset)
    key_end = offset + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[offset + 6:key_end].decode("utf-16-le")
    value_at = align(key_end + 2)
    value = block[value_at:value_at + value_length * (2 if kind == 1 else 1)]
    children = []
    child = align(value_at + len(value))
    while child < offset + length:
        node, size = version_node(block, child)
        children.append(node)
        child = align(child + size)
    return (key, value, children), length


def version_strings(block):
    """The String entries of a version resource as {key: value}, and its fixed file version."""
    if not block:
        return None, None
    (key, fixed, children), _ = version_node(block, 0)
    signature, _, ms, ls = struct.unpack_from("<IIII", fixed, 0)
    if key != "VS_VERSION_INFO" or signature != 0xFEEF04BD:
        return None, None
    strings = {}
    for name, _, tables in children:
        if name == "StringFileInfo":
            for _, _, entries in tables:
                for entry, text, _ in entries:
                    strings[entry] = text.decode("utf-16-le").rstrip("\0")
    return strings, f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


def delay_loaded(exe, headers, objdump):
    """Whether a delay-load descriptor (attributes 1, then the RVA of the DLL's name) names
    bcrypt.dll. GNU ld leaves the data directory's entry for them empty, so they are looked for."""
    image = open(exe, "rb").read()
    sections = subprocess.run([objdump, "-h", exe], capture_output=True, text=True,
                              check=True).stdout
    base = int(IMAGE_BASE_OF.search(headers).group(1), 16)
    spans = [(int(vma, 16) - base, int(offset, 16), int(size, 16))
             for size, vma, offset in re.findall(
                 r"^\s*\d+\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                 sections, re.MULTILINE)]
    at = image.find(DELAYED)
    while at >= 0:
        for rva, offset, size in spans:
            if offset <= at < offset + size:
                if struct.pack("<II", 1, rva + at - offset) in image:
                    return True
        at = image.find(DELAYED, at + 1)
    return False


def main():
    exe, objdump, version, copyright_text = sys.argv[1:5]
    problems = []

    headers = subprocess.run([objdump, "-p", exe], capture_output=True, text=True,
                             check=True).stdout
    imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
    if imports != IMPORTS:
        problems.append(f"imports {sorted(imports)}, expected {sorted(IMPORTS)}")
    if not delay_loaded(exe, headers, objdump):
        problems.append("no delay-load descriptor names bcrypt.dll")
    if not re.search(r"\bSetDefaultDllDirectories\b", headers):
        problems.append("SetDefaultDllDirectories is not imported")

    bits = int(re.search(r"DllCharacteristics\s+([0-9a-fA-F]+)", headers).group(1), 16)
    lost = [name for name, bit in CHARACTERISTICS.items() if not bits & bit]
    if lost:
        problems.append(f"DllCharacteristics {bits:#06x} lacks {lost}")
    sections = subprocess.run([objdump, "-h", exe], capture_output=True, text=True,
                              check=True).stdout
    if not re.search(r"^\s*\d+\s+\.reloc\b", sections, re.MULTILINE):
        problems.append("no .reloc section: the image cannot be laid out at random")

    manifest = resource(exe, RT_MANIFEST)
    if not manifest:
        problems.append("no RT_MANIFEST resource")
    else:
        root = ElementTree.fromstring(manifest)
        levels = [e.attrib for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
        if levels != [{"level": "asInvoker", "uiAccess": "false"}]:
            problems.append(f"requested execution levels {levels}")
        identity = [e.attrib.get("version") for e in root.iter()
                    if e.tag.endswith("}assemblyIdentity")]
        if identity != [version + ".0"]:
            problems.append(f"manifest version {identity}, expected {version}.0")

    strings, fixed = version_strings(resource(exe, RT_VERSION))
    want = {"FileDescription": "Administers the CNG key storage provider configuration",
            "ProductName": "provctl", "FileVersion": version, "ProductVersion": version,
            "OriginalFilename": "provctl.exe", "InternalName": "provctl.exe",
            "LegalCopyright": copyright_text, "CompanyName": "the provctl developers"}
    if strings is None:
        problems.append("no version resource")
    else:
        for key, value in want.items():
            if strings.get(key) != value:
                problems.append(f"version resource {key}: {strings.get(key)!r}, expected {value!r}")
        if fixed != version + ".0":
            problems.append(f"fixed file version {fixed}, expected {version}.0")

    return verdict("executable", problems,
                   f"imports {sorted(imports)}, bcrypt.dll delayed; "
                   f"DllCharacteristics {bits:#06x}; "
                   f"manifest asInvoker, uiAccess false, "
                   f"version {version}.0; version resource {strings}")


if __name__ == "__main__":
    sys.exit(main())
