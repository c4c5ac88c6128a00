#!/usr/bin/env python3
"""Fetches Debian's source of the SQLite that this machine's libsqlite3-dev was built from, with
Debian's patches applied, and makes its amalgamation (sqlite3.c) with tclsh, for a build that
compiles SQLite with its own flags (the fuzzer's, with its coverage counters and sanitizers).

  debian_sqlite.py PACKAGE FOLDER COMPILER

PACKAGE is the binary package whose source is wanted (libsqlite3-dev); FOLDER keeps what is
made, so that a second run finds it there and fetches nothing; COMPILER is the C compiler that
configure is given. On success it prints the source package and version, then the folder holding
sqlite3.c, sqlite3.h, sqlite_cfg.h and defines.txt (the compile-time options Debian builds the
library with, one a line); on failure standard error says why, and the exit status is 1.

No root is needed and nothing outside FOLDER is changed: the archive's deb-src entry is derived
from the machine's own apt sources (the entry that serves the installed version, with its keys),
and apt-get is run with its lists, cache and sources in FOLDER.
"""
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys


class Unavailable(Exception):
    pass


def run(command, what=None, **kwargs):
    """command's output; where it fails, Unavailable with what it said of its failure."""
    done = subprocess.run(command, capture_output=True, text=True, errors="replace", **kwargs)
    if done.returncode != 0:
        lines = [line.strip() for line in (done.stderr or done.stdout).splitlines()
                 if line.strip()]
        # apt's errors, where it gave some, rather than the progress it printed last.
        said = [line for line in lines if line.startswith("E: ")] or lines[-1:]
        said = "; ".join(said) or f"exit status {done.returncode}"
        raise Unavailable(f"{what or shlex.join(command)} failed: {said}")
    return done.stdout


def installed(package):
    """The source package and version the installed binary package was built from."""
    try:
        out = run(["dpkg-query", "-W", "-f=${source:Package}\t${source:Version}\t${Version}",
                   package])
    except FileNotFoundError as error:
        raise Unavailable(f"not a Debian machine ({error.filename} not found)")
    except Unavailable:
        raise Unavailable(f"{package} is not installed")
    source, source_version, version = out.split("\t")
    return source, source_version, version


def origins(package, version):
    """(archive URI, suite, component) of each entry the installed version is served from."""
    found = []
    for line in run(["apt-cache", "madison", package]).splitlines():
        fields = [field.strip() for field in line.split("|")]
        if len(fields) != 3 or fields[1] != version:
            continue
        words = fields[2].split()
        if len(words) >= 2 and "/" in words[1] and words[-1] == "Packages":
            suite, component = words[1].rsplit("/", 1)
            found.append((words[0].rstrip("/"), suite, component))
    if not found:
        raise Unavailable(f"no apt source of this machine serves {package} {version}")
    return found


def apt_paths():
    """The machine's sources.list and sources.list.d, as apt itself is configured."""
    out = run(["apt-config", "shell", "LIST", "Dir::Etc::sourcelist/f",
               "PARTS", "Dir::Etc::sourceparts/d"])
    values = dict(re.findall(r"^(\w+)='(.*)'$", out, re.M))
    return values.get("LIST", "/etc/apt/sources.list"), values.get("PARTS",
                                                                    "/etc/apt/sources.list.d")


def machine_entries():
    """Each binary entry of the machine's apt sources: its URIs, suites and other fields."""
    listed, parts = apt_paths()
    entries = []
    one_line = [listed] + sorted(glob.glob(os.path.join(parts, "*.list")))
    for path in filter(os.path.isfile, one_line):
        for line in open(path, errors="replace"):
            line = line.split("#", 1)[0].strip()
            match = re.match(r"deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)", line)
            if not match:
                continue
            options = dict(option.split("=", 1) for option in (match.group(1) or "").split()
                           if "=" in option)
            fields = {"signed-by": options["signed-by"]} if "signed-by" in options else {}
            entries.append(([match.group(2)], [match.group(3)], fields))
    for path in sorted(glob.glob(os.path.join(parts, "*.sources"))):
        for stanza in re.split(r"\n\s*\n", open(path, errors="replace").read()):
            fields = {}
            key = None
            for line in stanza.splitlines():
                if line.startswith("#"):
                    continue
                if line[:1] in (" ", "\t") and key:
                    fields[key] += "\n" + line
                elif ":" in line:
                    key, value = line.split(":", 1)
                    key = key.strip().lower()
                    fields[key] = value.strip()
            if "deb" not in fields.get("types", "").split():
                continue
            if fields.get("enabled", "yes").lower() == "no":
                continue
            entries.append((fields.get("uris", "").split(), fields.get("suites", "").split(),
                            {k: v for k, v in fields.items() if k in ("signed-by", "trusted")}))
    return entries


def deb_src_sources(serving):
    """The deb-src form of the machine's entries that serve the installed version."""
    stanzas = []
    for uri, suite, component in serving:
        for uris, suites, fields in machine_entries():
            if uri in (u.rstrip("/") for u in uris) and suite in suites:
                stanza = ["Types: deb-src", f"URIs: {uri}", f"Suites: {suite}",
                          f"Components: {component}"]
                stanza += [f"{key.title()}: {value}" for key, value in fields.items()]
                stanzas.append("\n".join(stanza))
                break
    if not stanzas:
        raise Unavailable("the entry serving the installed version is not in the apt sources")
    return "\n\n".join(stanzas) + "\n"


def fetch(source, version, serving, folder):
    """apt-get source in folder/src, with apt's sources, lists and cache in folder/apt."""
    apt = os.path.join(folder, "apt")
    src = os.path.join(folder, "src")
    # Whatever an earlier run left half made is made again.
    for made_before in (apt, src):
        shutil.rmtree(made_before, ignore_errors=True)
    for sub in ("sources.list.d", "lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(apt, sub), exist_ok=True)
    with open(os.path.join(apt, "sources.list.d", "debian-src.sources"), "w") as out:
        out.write(deb_src_sources(serving))
    options = ["-o", f"Dir::Etc::SourceList={apt}/sources.list",
               "-o", f"Dir::Etc::SourceParts={apt}/sources.list.d",
               "-o", f"Dir::State::Lists={apt}/lists",
               "-o", f"Dir::Cache={apt}/cache",
               "-q"]
    if os.geteuid() == 0:
        # As root apt downloads as _apt, which may not enter a developer's build folder.
        options += ["-o", "APT::Sandbox::User=root"]
    done = subprocess.run(["apt-get"] + options + ["update"], capture_output=True, text=True,
                          errors="replace")
    # apt-get update exits 0 where the archive could not be reached, with warnings.
    if not glob.glob(os.path.join(apt, "lists", "*_Sources*")):
        said = [line.strip() for line in (done.stderr + done.stdout).splitlines()
                if line.startswith(("E: ", "W: ")) and "Some index files" not in line]
        raise Unavailable("apt-get update fetched no source index: " +
                          ("; ".join(said) or f"exit status {done.returncode}"))
    os.makedirs(src)
    run(["apt-get"] + options + ["source", "--only-source", f"{source}={version}"],
        f"apt-get source {source}={version}", cwd=src)
    unpacked = [path for path in glob.glob(os.path.join(src, f"{source}-*"))
                if os.path.isdir(path)]
    if len(unpacked) != 1:
        raise Unavailable(f"apt-get source left {len(unpacked)} source folders in {src}")
    return unpacked[0]


def debian_options(tree):
    """Debian's options for the library, read from its own rules: the configure switches and
    the -D flags of its CFLAGS."""
    rules = open(os.path.join(tree, "debian", "rules"), errors="replace").read()
    switches = list(dict.fromkeys(re.findall(r"(?<!\S)--enable-[\w-]+", rules)))
    defines = re.findall(r"(?<!\S)-D(SQLITE_\w+(?:=\S+)?)", rules)
    return switches, list(dict.fromkeys(defines))


def amalgamate(tree, compiler):
    """Debian's configure switches, then make sqlite3.c (tclsh runs tool/mksqlite3c.tcl)."""
    switches, defines = debian_options(tree)
    run(["./configure", f"CC={compiler}", "--disable-tcl"] + switches, "SQLite's configure",
        cwd=tree)
    run(["make", "sqlite3.c"], "make sqlite3.c", cwd=tree)
    makefile = open(os.path.join(tree, "Makefile"), errors="replace").read()
    features = re.search(r"^OPT_FEATURE_FLAGS\s*=(.*)$", makefile, re.M)
    flags = re.findall(r"-D(\S+)", features.group(1) if features else "")
    flags += re.findall(r"^CFLAGS\s*=.*?-D(SQLITE_OS_UNIX=1)", makefile, re.M)
    # What the Makefile compiles the amalgamation with: configure's findings and the thread mode.
    flags += ["_HAVE_SQLITE_CONFIG_H", "BUILD_sqlite"]
    flags += re.findall(r"^TCC \+= -D(SQLITE_THREADSAFE=\S+)", makefile, re.M)
    return list(dict.fromkeys(flags + defines))


def main():
    package, folder, compiler = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    try:
        source, source_version, version = installed(package)
        made = os.path.join(folder, source_version)
        stamp = os.path.join(made, "defines.txt")
        if not os.path.exists(stamp):
            tree = fetch(source, source_version, origins(package, version), folder)
            defines = amalgamate(tree, compiler)
            os.makedirs(made, exist_ok=True)
            for name in ("sqlite3.c", "sqlite3.h", "sqlite_cfg.h"):
                os.replace(os.path.join(tree, name), os.path.join(made, name))
            with open(stamp + ".part", "w") as out:
                out.write("".join(f"{define}\n" for define in defines))
            os.replace(stamp + ".part", stamp)
            # What the build uses is kept; apt's lists and the unpacked tree are 200 MB more.
            for made_before in ("apt", "src"):
                shutil.rmtree(os.path.join(folder, made_before), ignore_errors=True)
        print(f"{source} {source_version}")
        print(made)
        return 0
    except (Unavailable, OSError) as error:
        print(error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
