#!/usr/bin/env python3
"""The CycloneDX bill of materials beside a release, held to the schema and to the binary it
describes. For the Windows build (--windows) it packs the release with cpack at a fixed
SOURCE_DATE_EPOCH and reads the one beside the zip and the MSI, which must be the zip's own copy
byte for byte; for the Debian package (--deb) it reads the one beside the .deb the deb preset made.

- The CycloneDX library's own validator (@cyclonedx/cyclonedx-library 7, installed here with
  npm from tests/cyclonedx/'s lock file into VALIDATOR_DIR) finds the document valid against the
  schema of its specVersion; every package URL parses and is written canonically, every licence
  expression parses as SPDX.
- provctl is named with the project's version, the MIT licence and the SHA-256 of the executable
  as shipped.
- The components are, package for package and version for version, the Debian packages that own
  what the link map shows linked in (archive members, objects) and, for a dynamic executable,
  the shared libraries whose SONAME it needs (readelf) and its program interpreter, as installed
  here; each component's package URL names its package, version and architecture, each file it
  gives as evidence is that package's, and each licence it names without an SPDX identifier is
  one of the package's copyright file's own.
- SQLite: where the executable loads it, the component's upstream version and CPE are what the
  loaded library itself reports (sqlite3_libversion); where the executable holds none, none is
  named.
- The time is SOURCE_DATE_EPOCH (or the last commit's), the serial number name-based, not
  random, and no path of the build folder is inside.

Without npm or node, the test reports itself skipped (tests/needs.py); where npm cannot fetch
the validator (no network, no cache), it reports itself skipped with npm's reason.

  sbom.py --windows BUILD_DIR VALIDATOR_DIR SOURCE_DIR VERSION
  sbom.py --deb PACKAGE_FOLDER VALIDATOR_DIR SOURCE_DIR VERSION
"""
import ctypes
import datetime
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from constants import SKIPPED  # noqa: E402
from verdict import verdict  # noqa: E402

EPOCH = 1766000000
INSIDE = "provctl.cdx.json"
# What npm says when it cannot reach the registry and has no copy of its own.
UNREACHABLE = re.compile(r"ENOTFOUND|EAI_AGAIN|ECONNREFUSED|ECONNRESET|ETIMEDOUT|ENETUNREACH|"
                         r"EHOSTUNREACH|ENOTCACHED|network")
CHECKS = 8


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def install_validator(folder):
    """npm ci of the committed lock into folder: None, or why it could not be done and whether
    that is a reason to skip."""
    os.makedirs(folder, exist_ok=True)
    for name in ("package.json", "package-lock.json", "validate.js"):
        shutil.copyfile(os.path.join(HERE, "cyclonedx", name), os.path.join(folder, name))
    # Only the JSON validator: the library's XML parts are optional and native.
    done = run(["npm", "ci", "--omit=optional", "--ignore-scripts", "--no-audit", "--no-fund"],
               cwd=folder)
    if done.returncode == 0:
        return None
    said = (done.stderr.strip() or done.stdout.strip()).splitlines()
    # npm's own lines that say what failed, before its advice.
    telling = [line for line in said if re.search(r"\bcode\b|failed|ERR!|error [A-Z]", line)]
    return " / ".join((telling or said)[:3]), bool(UNREACHABLE.search(done.stderr + done.stdout))


def owner(path):
    """The package that owns a file, through links and the merged /usr, or None."""
    real = os.path.realpath(path)
    for candidate in (real, re.sub(r"^/usr(?=/lib)", "", real), path):
        done = run(["dpkg-query", "-S", candidate])
        lines = [line for line in done.stdout.splitlines() if not line.startswith("diversion ")]
        if done.returncode == 0 and lines:
            return lines[0].split(": ")[0].split(":")[0]
    return None


def readelf(option, path):
    return run(["readelf", option, path]).stdout


def soname(path):
    found = re.search(r"\(SONAME\)\s+Library soname: \[(.*)\]", readelf("-d", path))
    return found.group(1) if found else None


def held_files(map_path, build_dir, executable):
    """What the link map and the executable say is linked in or loaded, outside the build
    folder: {path: why}."""
    held = {}
    loaded = []
    with open(map_path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            member = re.match(r"([^ (]+\.a)\(", line)
            load = re.match(r"LOAD (\S+)$", line)
            if member:
                held.setdefault(member.group(1), "archive member")
            elif load and load.group(1).endswith(".o"):
                held.setdefault(load.group(1), "object")
            elif load and not load.group(1).endswith(".a"):
                loaded.append(load.group(1))
    with open(executable, "rb") as f:
        elf = f.read(4) == b"\x7fELF"
    if elf:
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]",
                                readelf("-d", executable)))
        for path in loaded:
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF" and soname(path) in needed:
                    held[path] = "shared library"
        interpreter = re.search(r"Requesting program interpreter: (\S+)\]",
                                readelf("-l", executable))
        if interpreter:
            held[interpreter.group(1)] = "program interpreter"
    inside = os.path.realpath(build_dir) + os.sep
    return {os.path.normpath(os.path.join(build_dir, path)): why for path, why in held.items()
            if not os.path.realpath(os.path.join(build_dir, path)).startswith(inside)}


def installed(package):
    done = run(["dpkg-query", "-W", "-f=${Version}\t${Architecture}", package])
    return tuple(done.stdout.split("\t")) if done.returncode == 0 else (None, None)


def upstream(version):
    return version.split(":", 1)[-1].rsplit("-", 1)[0]


def sqlite_loaded(held):
    """(path, version) of the SQLite library the executable loads, as it reports itself."""
    for path, why in held.items():
        if why == "shared library" and soname(path) == "libsqlite3.so.0":
            library = ctypes.CDLL(os.path.realpath(path))
            library.sqlite3_libversion.restype = ctypes.c_char_p
            return path, library.sqlite3_libversion().decode()
    return None


def check_components(bom, held, executable):
    problems = []
    components = bom.get("components", [])
    named = {c.get("name"): c for c in components}
    owners = {}
    for path, why in sorted(held.items()):
        package = owner(path)
        if package is None:
            problems.append(f"no package owns {path} ({why})")
        owners.setdefault(package, []).append(path)
    wanted = {package: installed(package)[0] for package in owners if package}
    given = {name: c.get("version") for name, c in named.items()}
    if wanted != given:
        problems.append(f"the components are {sorted(given.items())}; the binary holds "
                        f"{sorted(wanted.items())}")
    for name, component in sorted(named.items()):
        version, arch = installed(name)
        purl = f"pkg:deb/debian/{name}@{version}?arch={arch}"
        parsed = component.get("_parsed", {})
        if (parsed.get("type"), parsed.get("name"), parsed.get("version"),
                parsed.get("qualifiers", {}).get("arch")) != ("deb", name, version, arch):
            problems.append(f"{name}: package URL {component.get('purl')!r}, installed {purl}")
        for where in component.get("evidence", {}).get("occurrences", []):
            if owner(where.get("location", "")) != name:
                problems.append(f"{name}: {where.get('location')} is not its file")
        if not component.get("licenses"):
            problems.append(f"{name} has no licence")
        # A licence SPDX has no identifier for is named as the package's copyright file names it.
        try:
            with open(f"/usr/share/doc/{name}/copyright", errors="replace") as f:
                given = set(re.findall(r"^License: (.+)$", f.read(), re.MULTILINE))
        except OSError:
            given = set()
        for choice in component.get("licenses", []):
            named_licence = choice.get("license", {}).get("name")
            if named_licence and not any(re.search(rf"(^| ){re.escape(named_licence)}( |$)",
                                                   line) for line in given):
                problems.append(f"{name}: the licence {named_licence!r} is not one its copyright "
                                f"file names")
    found = sqlite_loaded(held)
    sqlite = [c for c in components if ":sqlite:sqlite:" in c.get("cpe", "")]
    if found is None:
        with open(executable, "rb") as f:
            static = b"SQLite format 3\0" in f.read()
        if sqlite or static:
            problems.append(f"SQLite: the executable holds {'some' if static else 'none'}, "
                            f"the components name {[c.get('name') for c in sqlite]}")
    else:
        path, version = found
        cpe = f"cpe:2.3:a:sqlite:sqlite:{version}:*:*:*:*:*:*:*"
        if len(sqlite) != 1 or upstream(sqlite[0].get("version", "")) != version or \
                sqlite[0].get("cpe") != cpe:
            problems.append(f"SQLite: {path} reports {version}; the components say "
                            f"{[(c.get('version'), c.get('cpe')) for c in sqlite]}")
    return problems, found


def validate(folder, path):
    done = run(["node", os.path.join(folder, "validate.js"), path])
    if done.returncode != 0:
        return [f"the validator failed ({done.returncode}): {done.stderr.strip()}"], {}
    result = json.loads(done.stdout)
    problems = []
    if result["schema"] is not None:
        problems.append(f"not valid CycloneDX: {json.dumps(result['schema'])}")
    parsed = {}
    for purl in result["purls"]:
        if "error" in purl:
            problems.append(f"package URL {purl['purl']!r}: {purl['error']}")
        elif purl["canonical"] != purl["purl"]:
            problems.append(f"package URL {purl['purl']!r} is written {purl['canonical']!r}")
        parsed[purl["purl"]] = purl
    problems += [f"licence expression {e['expression']!r}: {e['error']}"
                 for e in result["expressions"] if "error" in e]
    return problems, parsed


def expected_time(source):
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or run(
        ["git", "log", "-1", "--format=%ct"], cwd=source).stdout.strip()
    return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ") if epoch else None


def check(kind, build, validator, source, version, bom_path, executable, map_path, problems):
    text = open(bom_path).read()
    bom = json.loads(text)
    found, parsed = validate(validator, bom_path)
    problems += found
    for component in bom.get("components", []):
        component["_parsed"] = parsed.get(component.get("purl"), {})
    provctl = bom.get("metadata", {}).get("component", {})
    digest = hashlib.sha256(open(executable, "rb").read()).hexdigest()
    if (provctl.get("name"), provctl.get("version"), provctl.get("licenses"),
            provctl.get("hashes")) != ("provctl", version, [{"license": {"id": "MIT"}}],
                                       [{"alg": "SHA-256", "content": digest}]):
        problems.append(f"provctl is named as {json.dumps(provctl)}; the executable's SHA-256 "
                        f"is {digest}")
    held = held_files(map_path, build, executable)
    found, sqlite = check_components(bom, held, executable)
    problems += found
    serial = bom.get("serialNumber", "")
    try:
        name_based = uuid.UUID(serial.removeprefix("urn:uuid:")).version == 5
    except ValueError:
        name_based = False
    if not name_based:
        problems.append(f"the serial number {serial!r} is not name-based")
    when = bom.get("metadata", {}).get("timestamp")
    if when != expected_time(source):
        problems.append(f"the time is {when}, expected {expected_time(source)}")
    for folder in {build, os.path.realpath(build)}:
        if folder in text:
            problems.append(f"the document holds the build path {folder}")
    names = [f"{c.get('name')} {c.get('version')}" for c in bom.get("components", [])]
    return verdict(f"sbom ({kind})", problems,
                   f"{os.path.basename(bom_path)}: {len(names)} components {names}; SQLite "
                   f"{sqlite[1] if sqlite else 'not held'}; {len(held)} files linked or loaded",
                   CHECKS)


def main():
    kind, build, validator, source, version = sys.argv[1].lstrip("-"), *sys.argv[2:6]
    failed = install_validator(validator)
    if failed:
        said, unreachable = failed
        if unreachable:
            print(f"skipped: npm could not fetch the validator @cyclonedx/cyclonedx-library: "
                  f"{said}")
            return SKIPPED
        print(f"FAIL npm ci of tests/cyclonedx/package-lock.json: {said}")
        return 1
    problems = []
    with tempfile.TemporaryDirectory(prefix="provctl-sbom-") as out:
        if kind == "windows":
            done = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                       env=dict(os.environ, SOURCE_DATE_EPOCH=str(EPOCH)))
            if done.returncode != 0:
                print("FAIL cpack:", done.stdout, done.stderr)
                return 1
            os.environ["SOURCE_DATE_EPOCH"] = str(EPOCH)
            beside = glob.glob(os.path.join(out, "*.cdx.json"))
            zips = glob.glob(os.path.join(out, "*.zip"))
            if len(beside) != 1 or len(zips) != 1:
                print(f"FAIL cpack made {sorted(os.listdir(out))}")
                return 1
            with zipfile.ZipFile(zips[0]) as archive:
                names = archive.namelist()
                if INSIDE not in names or archive.read(INSIDE) != open(beside[0], "rb").read():
                    problems.append(f"the zip's {INSIDE} is not the one beside it ({names})")
                executable = archive.extract("provctl.exe", out)
            map_path = os.path.join(build, "provctl.map")
        else:
            packages = glob.glob(os.path.join(build, "provctl_*.deb"))
            if len(packages) != 1:
                print(f"FAIL not one package in {build}: {packages}")
                return 1
            beside = [packages[0][:-len(".deb")] + ".cdx.json"]
            if not os.path.exists(beside[0]):
                print(f"FAIL no {beside[0]} beside the package")
                return 1
            subprocess.run(["dpkg-deb", "-x", packages[0], out], check=True)
            executable = os.path.join(out, "usr", "bin", "provctl")
            map_path = os.path.join(build, "provctl.map")
        return check(kind, build, validator, source, version, beside[0], executable, map_path,
                     problems)


if __name__ == "__main__":
    sys.exit(main())
