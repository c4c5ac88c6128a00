#!/usr/bin/env python3
"""The MSI that cpack builds beside the zip, read with msitools' msiinfo and msiextract and then
installed, upgraded and removed by Wine's own msiexec in a Wine prefix of its own, with the scripted
bcrypt.dll in the prefix's system folder.

- Versions Windows Installer cannot tell apart stop the configure, with the rule: a copy of the
  tree whose project(VERSION) has a fourth field, or a part out of range, is refused; the
  highest version it can tell apart configures.
- The SHA-256 file beside it, and its tables: provctl in ProgramFiles64Folder, every component
  64-bit, the zip's files but its bill of materials, with their sizes, a long name that is no
  8.3 name given with its short name, provctl.exe versioned as the project and the others hashed
  (MD5) as the zip's bytes are; the cabinet's files, extracted, the zip's bytes (Wine's msiexec
  checks no cabinet checksum); per machine; the fixed UpgradeCode; the product code derived from
  the version and given by README.txt; the earlier version removed right after
  InstallInitialize, inside the installation's transaction; the summary's platform x64 and its
  times SOURCE_DATE_EPOCH.
- README.txt's command lines, run as written: an MSI of a lower version, built by the same script
  from the same files with that version's provctl.exe, installs with the management tools' install
  command; this one's command for a prompt (start /wait) upgrades it, leaving this product alone
  and the zip's files byte for byte, whose provctl.exe -enum lists the scripted providers;
  README.txt's registry detection rule (its key and value) holds; the lower version's MSI is
  then refused with 1603, which start /wait hands on, and changes nothing; the uninstall command
  leaves no file, no folder, no product and no key of the detection rule, and the install's log
  beside its own.

  msi.py SOURCE_DIR BUILD_DIR LAUNCHER WINE_START SCRIPTED_BCRYPT
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

# provctl's UpgradeCode, the same for every version ever released: changed, no MSI would replace
# an earlier one.
UPGRADE_CODE = "{87199DA9-FA3F-4BD5-A071-2C7EEAA49BFC}"
EPOCH = 1766000000
LOWER = "0.9.0"
UNINSTALL = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall"
PROVIDERS = ["Microsoft Software Key Storage Provider", "Contoso KSP"]
# The checks of the tables: the folder, the components, the files, their sizes and hashes or
# version, their short names, the cabinet's bytes, the properties, the product code in README.txt,
# the removal's place, the platform, the times; and the checksum file beside the MSI.
TABLE_CHECKS = 13
# Versions a copy of the tree is configured with, and the words of the configure's refusal; None
# where it configures.
VERSIONS = [
    ("1.0.0.1", "compares only the first three fields"),
    ("256.0.0", "a major and a minor version of at most 255"),
    ("1.256.0", "a major and a minor version of at most 255"),
    ("1.0.65536", "a build of at most 65535"),
    ("255.255.65535", None),
]
# An 8.3 name: Windows Installer's File table gives any other as short|long.
SHORT_NAME = re.compile(r"[A-Z0-9_~!#$%&'()@^`{}-]{1,8}(\.[A-Z0-9_~!#$%&'()@^`{}-]{1,3})?")


def table(msi, name):
    """A table as msiinfo exports it: a dictionary of its rows by their first column."""
    lines = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    columns = lines[0].split("\t")
    return {row.split("\t")[0]: dict(zip(columns, row.split("\t"))) for row in lines[3:]}


def code_for(version):
    return "{" + str(uuid.uuid5(uuid.UUID(UPGRADE_CODE), f"provctl {version}")).upper() + "}"


def check_tables(msi, files, version, readme):
    problems = []
    directories = table(msi, "Directory")
    if directories.get("INSTALLDIR", {}).get("Directory_Parent") != "ProgramFiles64Folder" or \
            directories["INSTALLDIR"].get("DefaultDir") != "provctl":
        problems.append(f"the folder is not ProgramFiles64Folder\\provctl: {directories}")
    components = table(msi, "Component")
    narrow = [name for name, row in components.items() if not int(row["Attributes"]) & 256]
    if narrow or not components:
        problems.append(f"components not 64-bit: {narrow or components}")
    rows = table(msi, "File")
    held = {row["FileName"].split("|")[-1]: row for row in rows.values()}
    def short(name):
        return SHORT_NAME.fullmatch(name.upper()) is not None

    unpaired = [row["FileName"] for row in rows.values()
                if not (lambda parts: short(parts[0]) and (
                    len(parts) == 1 or len(parts) == 2 and not short(parts[1])))(
                        row["FileName"].split("|"))]
    if unpaired:
        problems.append(f"file names not short|long, or short given alone: {unpaired}")
    if sorted(held) != sorted(files):
        problems.append(f"the MSI holds {sorted(held)}, the zip {sorted(files)}")
    hashes = table(msi, "MsiFileHash")
    for name, data in files.items():
        row = held.get(name)
        if row is None:
            continue
        if int(row["FileSize"]) != len(data):
            problems.append(f"{name}: {row['FileSize']} bytes in the MSI, {len(data)} in the zip")
        if name == "provctl.exe":
            if row["Version"] != version + ".0" or row["File"] in hashes:
                problems.append(f"provctl.exe has version {row['Version']!r} and hash "
                                f"{hashes.get(row['File'])}")
            continue
        want = [str(part) for part in struct.unpack("<4i", hashlib.md5(data).digest())]
        got = [hashes.get(row["File"], {}).get(f"HashPart{i}") for i in range(1, 5)]
        if got != want:
            problems.append(f"{name}: MsiFileHash {got}, the zip's file {want}")
    properties = {key: row["Value"] for key, row in table(msi, "Property").items()}
    code = properties.get("ProductCode")
    for key, value in (("ALLUSERS", "1"), ("UpgradeCode", UPGRADE_CODE),
                       ("ProductVersion", version), ("ProductCode", code_for(version))):
        if properties.get(key, "").upper() != value.upper():
            problems.append(f"Property {key} is {properties.get(key)!r}, expected {value!r}")
    if code not in readme:
        problems.append(f"README.txt does not give the product code {code}")
    summary = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                             check=True, env=dict(os.environ, TZ="UTC")).stdout
    if "Template: x64;1033" not in summary:
        problems.append(f"the summary's platform is not x64: {summary}")
    times = re.findall(r"^(?:Created|Last saved): (.*)$", summary, re.MULTILINE)
    when = subprocess.run(["date", "-u", "-d", f"@{EPOCH}", "+%a %b %e %H:%M:%S %Y"],
                          capture_output=True, text=True, check=True).stdout.strip()
    if times != [when, when]:
        problems.append(f"the summary's times are {times}, SOURCE_DATE_EPOCH {when}")
    problems += check_removal(msi)
    return problems, code


def check_versions(source, top):
    """Configures a copy of the tree with each planted version."""
    problems = []
    tree = os.path.join(top, "versions")
    shutil.copytree(source, tree, ignore=shutil.ignore_patterns("build", ".git"))
    lists = os.path.join(tree, "CMakeLists.txt")
    original = open(lists).read()
    for version, refusal in VERSIONS:
        planted = re.sub(r"project\(provctl VERSION [0-9.]+", f"project(provctl VERSION {version}",
                         original, count=1)
        open(lists, "w").write(planted)
        folder = os.path.join(tree, "build-" + version)
        done = subprocess.run(["cmake", "--preset", "windows", "-B", folder, "-DBUILD_TESTING=OFF"],
                              cwd=tree, capture_output=True, text=True)
        said = " ".join((done.stdout + done.stderr).split())
        if refusal is None and done.returncode != 0:
            problems.append(f"project(VERSION {version}) does not configure: {said[-400:]}")
        elif refusal is not None and (done.returncode == 0 or refusal not in said or
                                      f"project(VERSION {version})" not in said):
            problems.append(f"project(VERSION {version}) is not refused with {refusal!r}: "
                            f"{said[-400:]}")
    return problems


def check_cabinet(msi, files, top):
    """The files in the MSI's cabinet, as msiextract unpacks them, against the zip's bytes."""
    out = os.path.join(top, "extracted")
    done = subprocess.run(["msiextract", "-C", out, msi], capture_output=True, text=True)
    if done.returncode != 0:
        return [f"msiextract cannot unpack the cabinet: {done.stderr}"]
    found = {name: open(os.path.join(folder, name), "rb").read()
             for folder, _, names in os.walk(out) for name in names}
    differing = sorted(name for name in set(found) | set(files)
                       if found.get(name) != files.get(name))
    return [f"the cabinet's files differ from the zip's: {differing}"] if differing else []


def check_removal(msi):
    """The earlier product is removed by the first action after InstallInitialize: inside the
    installation's transaction, so that a failed upgrade rolls the removal back, and before any
    file of this one goes in."""
    rows = table(msi, "InstallExecuteSequence")
    order = sorted(rows, key=lambda action: int(rows[action]["Sequence"]))
    at = order.index("InstallInitialize") if "InstallInitialize" in order else -1
    if at < 0 or order[at + 1:at + 2] != ["RemoveExistingProducts"]:
        return [f"RemoveExistingProducts is not right after InstallInitialize: {order}"]
    return []


def earlier_build(exe, version):
    """provctl.exe as an earlier version's build: its fixed file and product versions, which
    Windows Installer compares, are the given version's."""
    at = exe.find(struct.pack("<I", 0xFEEF04BD))
    parts = [int(part) for part in version.split(".")] + [0]
    most, least = parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]
    return exe[:at + 8] + struct.pack("<4I", most, least, most, least) + exe[at + 24:]


def lower_msi(source, build, top, files):
    """An MSI of a lower version made by the release's own script, from the zip's files with
    that version's provctl.exe: (its path, its provctl.exe)."""
    stage = os.path.join(top, "lower-stage")
    os.makedirs(stage)
    for name, data in files.items():
        if name == "provctl.exe":
            data = earlier_build(data, LOWER)
        open(os.path.join(stage, name), "wb").write(data)
    out = os.path.join(top, "lower")
    os.makedirs(out)
    name = f"provctl-{LOWER}-win64"
    script = os.path.join(top, "lower.cmake")
    with open(script, "w") as f:
        f.write(f'include("{build}/CPackConfig.cmake")\n'
                f'set(CPACK_TEMPORARY_DIRECTORY "{stage}")\n'
                f'set(CPACK_TOPLEVEL_DIRECTORY "{os.path.join(top, "lower-work")}")\n'
                f'set(CPACK_PACKAGE_DIRECTORY "{out}")\n'
                f'set(CPACK_PACKAGE_FILE_NAME "{name}")\n'
                f'set(CPACK_PROVCTL_VERSION "{LOWER}")\n'
                f'set(CPACK_PROVCTL_PRODUCT_CODE "{code_for(LOWER)}")\n'
                'set(CPACK_PROVCTL_SIGN OFF)\n'
                'unset(CPACK_PACKAGE_FILES)\n'
                'unset(CPACK_PROVCTL_DETACHED_SIGNATURE)\n'
                f'include("{source}/cmake/msi.cmake")\n')
    subprocess.run(["cmake", "-P", script], check=True, capture_output=True,
                   env=dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH)))
    return os.path.join(out, name + ".msi"), open(os.path.join(stage, "provctl.exe"), "rb").read()


def main():
    source, build, launcher, wine_start, scripted = sys.argv[1:6]
    problems = []
    seen = []
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH))
    with tempfile.TemporaryDirectory(prefix="provctl-msi-") as top:
        release = os.path.join(top, "release")
        subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"),
                        "-B", release], check=True, capture_output=True, env=env)
        names = sorted(os.listdir(release))
        msi = [os.path.join(release, n) for n in names if n.endswith(".msi")]
        archive = [os.path.join(release, n) for n in names if n.endswith(".zip")]
        if len(msi) != 1 or len(archive) != 1:
            print("FAIL cpack made", names)
            return 1
        msi, archive = msi[0], archive[0]
        size = os.path.getsize(msi)
        with zipfile.ZipFile(archive) as z:
            # The bill of materials describes the release; the MSI does not install it.
            files = {name: z.read(name) for name in z.namelist() if name != "provctl.cdx.json"}
        version = re.fullmatch(r"provctl-(.*)-win64\.msi", os.path.basename(msi)).group(1)
        readme = files.get("README.txt", b"").decode("latin-1")
        found, code = check_tables(msi, files, version, readme)
        problems += found
        recorded = open(msi + ".sha256").read().split() if os.path.exists(msi + ".sha256") else []
        digest = hashlib.sha256(open(msi, "rb").read()).hexdigest()
        if recorded != [digest, os.path.basename(msi)]:
            problems.append(f"the checksum file says {recorded}, the MSI's SHA-256 is {digest}")
        lower, lower_exe = lower_msi(source, build, top, files)

        problems += check_cabinet(msi, files, top)
        problems += check_versions(source, top)

        # README.txt's lines, as given: at a prompt, and for a management tool.
        lines = [line.strip() for line in readme.splitlines()
                 if line.startswith("  msiexec ") or line.startswith("  start /wait msiexec ")]
        prompt = [line for line in lines if line.startswith("start /wait msiexec /i ")]
        install = [line for line in lines if line.startswith("msiexec /i ")]
        remove = [line for line in lines if line.startswith("msiexec /x ")]
        words = " ".join(readme.split())
        rule = re.search(r"the key (HKEY_LOCAL_MACHINE\\\S+) with its value (\w+) equal to the "
                         r"string (\S+?),", words)
        if len(prompt) != 1 or len(install) != 1 or len(remove) != 1 or rule is None:
            problems.append(f"README.txt lacks the install command for a prompt or a tool, the "
                            f"uninstall command or the detection rule: {lines}")
            return verdict("msi", problems, os.path.basename(msi))
        prompt, install, remove = prompt[0], install[0], remove[0]
        rule_key, value, detected = rule.groups()
        logs = [re.search(r'/l\*v "%TEMP%\\([^"]+)"', line) for line in (install, remove)]
        if None in logs or logs[0].group(1) == logs[1].group(1):
            problems.append(f"the install and uninstall commands do not log apart: {install} "
                            f"{remove}")
            logs = []
        else:
            logs = [match.group(1) for match in logs]
        install_lower = install.replace(os.path.basename(msi), os.path.relpath(lower, release))
        prompt_lower = prompt.replace(os.path.basename(msi), os.path.relpath(lower, release))

        prefix = os.path.join(build, "wine-prefix-msi")
        shutil.rmtree(prefix, ignore_errors=True)
        wine = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="bcrypt=n",
                    CNG_SCRIPT="BCryptEnumRegisteredProviders=0:" + ",".join(PROVIDERS))
        installed = os.path.join(prefix, "drive_c", "Program Files", "provctl")

        def run(line):
            """A command line run by cmd in the release's folder: its full exit status."""
            with open(os.path.join(release, "step.cmd"), "w", newline="\r\n") as f:
                f.write(f"@echo off\n{line}\necho status=%errorlevel%\n")
            done = subprocess.run([launcher, "cmd", "/d", "/c", "step.cmd"], cwd=release,
                                  env=wine, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=120)
            said = done.stdout.decode("latin-1")
            status = re.findall(r"status=(-?\d+)", said)
            seen.append(f"{line} -> {status[-1] if status else said}")
            return int(status[-1]) if status else None

        def products():
            """provctl's products that Windows Installer lists, by code."""
            done = subprocess.run([launcher, "reg", "query", UNINSTALL, "/s", "/reg:64"],
                                  env=wine, stdin=subprocess.DEVNULL, capture_output=True)
            found, key = set(), None
            for line in done.stdout.decode("latin-1").splitlines():
                if line.startswith("HKEY_"):
                    key = line.rsplit("\\", 1)[-1]
                elif re.match(r"\s+DisplayName\s+REG_SZ\s+provctl$", line):
                    found.add(key.upper())
            return found

        def rule_value():
            """The detection rule's value as the 64-bit registry holds it, None without its
            key."""
            done = subprocess.run([launcher, "reg", "query", rule_key, "/v", value, "/reg:64"],
                                  env=wine, stdin=subprocess.DEVNULL, capture_output=True)
            found = re.search(rf"^\s+{value}\s+REG_SZ\s+(.*?)\s*$",
                              done.stdout.decode("latin-1"), re.MULTILINE)
            return found.group(1) if done.returncode == 0 and found else None

        def logged():
            """The logs README.txt's commands name, in the prefix's temporary folder."""
            temp = os.path.join(prefix, "drive_c", "users")
            return sorted(name for _, _, names in os.walk(temp) for name in names
                          if name in logs)

        def holds(want):
            """What differs between the installed folder and the files wanted there."""
            there = sorted(os.listdir(installed)) if os.path.isdir(installed) else []
            if there != sorted(want):
                return [f"{installed} holds {there}"]
            return [name for name in want
                    if open(os.path.join(installed, name), "rb").read() != want[name]]

        expected = []

        def expect(what, got, want):
            expected.append(what)
            if got != want:
                problems.append(f"{what}: {got}, expected {want}")

        try:
            subprocess.run([wine_start, scripted], env=wine, check=True)
            older = dict(files, **{"provctl.exe": lower_exe})
            expect("the lower version's install", run(install_lower), 0)
            expect("products after it", products(), {code_for(LOWER)})
            expect("files differing after it", holds(older), [])

            expect("the upgrade at a prompt", run(prompt), 0)
            expect("products after the upgrade", products(), {code.upper()})
            expect("files differing from the zip's after the upgrade", holds(files), [])
            expect("the detection rule's value once installed", rule_value(), detected)
            expect("the detection rule's version", detected, version)
            enum = subprocess.run([launcher, r"C:\Program Files\provctl\provctl.exe", "-enum"],
                                  env=wine, stdin=subprocess.DEVNULL, capture_output=True)
            expect("the installed provctl.exe -enum",
                   (enum.returncode, enum.stdout.decode("latin-1").splitlines(), enum.stderr),
                   (0, PROVIDERS, b""))

            expect("the lower version over this one at a prompt", run(prompt_lower), 1603)
            expect("products after the refused downgrade", products(), {code.upper()})
            expect("files differing after the refused downgrade", holds(files), [])

            expect("the uninstall command", run(remove), 0)
            expect("products after the uninstall", products(), set())
            expect("provctl's folder left by the uninstall", os.path.exists(installed), False)
            expect("the detection rule's key once removed", rule_value(), None)
            expect("the logs of the install and the uninstall", logged(), sorted(logs))
        finally:
            subprocess.run(["/usr/lib/wine/wineserver64", "-k"], env=wine)
            shutil.rmtree(prefix, ignore_errors=True)
    for line in seen:
        print("ran", line)
    return verdict("msi", problems, f"{os.path.basename(msi)}, {size} bytes, product {code}",
                   checks=TABLE_CHECKS + len(expected))


if __name__ == "__main__":
    sys.exit(main())
