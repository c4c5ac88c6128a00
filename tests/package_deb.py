#!/usr/bin/env python3
"""The Debian package the deb preset makes: what it holds and lintian's verdict on it, or, with
--install, that it installs, runs and goes away again (dpkg -i, provctl, dpkg --purge); the
installed executable hardened as the distribution asks. With --hardening, the executable the
package holds is hardened as hardening.py checks the release, its objects read from the folder
the package was built in.

  package_deb.py [--install | --hardening] PACKAGE_FOLDER

--install changes the machine: it needs root, and is skipped where a provctl package is installed
already, which it would replace.
"""
import glob
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from constants import SKIPPED  # noqa: E402
from verdict import verdict  # noqa: E402

CONTENTS = ["./usr/bin/provctl", "./usr/share/man/man1/provctl.1.gz",
            "./usr/share/doc/provctl/copyright", "./usr/share/doc/provctl/changelog.gz"]
INSTALLED = [path[1:] for path in CONTENTS]
NAME = "Packaged Test KSP"


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def contents_and_lintian(package):
    problems = []
    listing = run(["dpkg-deb", "-c", package]).stdout.split()
    problems += [f"{path} not in the package" for path in CONTENTS if path not in listing]
    lint = run(["lintian", "--pedantic", package])
    print(lint.stdout, end="")
    found = [line for line in lint.stdout.splitlines() if line[:2] in ("E:", "W:")]
    problems += [f"lintian: {line}" for line in found]
    if lint.returncode != 0 and not found:
        problems.append(f"lintian exited {lint.returncode}: {lint.stderr.strip()}")
    return verdict("debian package", problems, f"{len(listing) // 6} entries, lintian: "
                   f"{len(found)} errors and warnings")


def installed():
    status = run(["dpkg-query", "-W", "-f=${Status}", "provctl"]).stdout
    return "installed" in status.split()


def install_run_remove(package):
    problems = []
    done = run(["dpkg", "-i", package])
    if done.returncode != 0:
        return verdict("package install", [f"dpkg -i: {done.stderr.strip()}"], "not installed")
    try:
        problems += [f"{path} not installed" for path in INSTALLED if not os.path.exists(path)]
        # The machine's store is only read; the changes go to a store of the test's own.
        machine = run(["/usr/bin/provctl", "-enum"])
        if machine.returncode != 0:
            problems.append(f"provctl -enum exited {machine.returncode}: {machine.stderr}")
        with tempfile.TemporaryDirectory() as folder:
            env = dict(os.environ, CNG_STORE=os.path.join(folder, "store.db"))
            steps = [(["-register", NAME, "test.dll", "Test"], ""), (["-enum"], NAME + "\n"),
                     (["-unregister", NAME], ""), (["-enum"], "")]
            for args, out in steps:
                done = run(["/usr/bin/provctl"] + args, env=env)
                if (done.returncode, done.stdout, done.stderr) != (0, out, ""):
                    problems.append(f"provctl {' '.join(args)}: exit {done.returncode}, "
                                    f"stdout {done.stdout!r}, stderr {done.stderr!r}")
        hardening = run([sys.executable, os.path.join(HERE, "hardening.py"),
                         "/usr/bin/provctl"])
        print(hardening.stdout, end="")
        if hardening.returncode != 0:
            problems.append("the installed provctl is not hardened")
    finally:
        done = run(["dpkg", "--purge", "provctl"])
        if done.returncode != 0:
            problems.append(f"dpkg --purge: {done.stderr.strip()}")
    problems += [f"{path} left after dpkg --purge" for path in INSTALLED if os.path.exists(path)]
    if installed():
        problems.append("dpkg still lists provctl as installed")
    return verdict("package install", problems, "installed, run and purged")


def packaged_hardening(package, folder):
    with tempfile.TemporaryDirectory() as unpacked:
        subprocess.run(["dpkg-deb", "-x", package, unpacked], check=True)
        return subprocess.run([sys.executable, os.path.join(HERE, "hardening.py"),
                               os.path.join(unpacked, "usr", "bin", "provctl"), folder,
                               "provctl_tool", "cng_store", "provctl"]).returncode


def main():
    install = sys.argv[1] == "--install"
    folder = sys.argv[-1]
    packages = glob.glob(os.path.join(folder, "provctl_*.deb"))
    if len(packages) != 1:
        print(f"FAIL not one package in {folder}: {packages}")
        return 1
    if sys.argv[1] == "--hardening":
        return packaged_hardening(packages[0], folder)
    if not install:
        return contents_and_lintian(packages[0])
    if installed():
        print("skipped: a provctl package is installed on this machine, and would be replaced")
        return SKIPPED
    return install_run_remove(packages[0])


if __name__ == "__main__":
    sys.exit(main())
