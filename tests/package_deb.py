#!/usr/bin/env python3
"""The Debian package the deb preset makes: what it holds and lintian's verdict on it, or, with
--install, that it installs, runs and goes away again (dpkg -i, provctl, dpkg --purge); the
installed executable hardened as the distribution asks. With --hardening, the executable the
package holds is hardened as hardening.py checks the release, its objects read from the folder
the package was built in.

  package_deb.py [--install | --hardening] PACKAGE_FOLDER

--install changes the machine: it needs root, and is skipped where a provctl package is installed
already, which it would replace, or where another process (apt, an unattended upgrade) holds
dpkg's lock for longer than LOCK_WAIT_S.
"""
import fcntl
import glob
import os
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from constants import SKIPPED  # noqa: E402
from verdict import verdict  # noqa: E402

CONTENTS = ["./usr/bin/provctl", "./usr/share/man/man1/provctl.1.gz",
            "./usr/share/doc/provctl/copyright", "./usr/share/doc/provctl/changelog.gz"]
INSTALLED = [path[1:] for path in CONTENTS]
NAME = "Packaged Test KSP"
# The lock every dpkg and apt takes first, the one dpkg takes then, and the time given to another's
# run to end.
FRONTEND_LOCK = "/var/lib/dpkg/lock-frontend"
DATABASE_LOCK = "/var/lib/dpkg/lock"
LOCK_WAIT_S = 120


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


def holder(fd):
    """Who holds a record lock on fd: "process PID (NAME)", or None where no one does."""
    wanted = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
    kind, _, _, _, pid = struct.unpack("hhqqi", fcntl.fcntl(fd, fcntl.F_GETLK, wanted))
    if kind == fcntl.F_UNLCK:
        return None
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return f"process {pid} ({comm.read().strip()})"
    except OSError:
        return f"process {pid}"


def dpkg_lock():
    """dpkg's front-end lock taken as apt takes it, once no one holds it or dpkg's own lock,
    waiting for at most LOCK_WAIT_S: (the descriptor that holds it, or None, and why not). A
    record lock goes with the first descriptor of its file that the process closes: the one that
    holds it is the only one kept open."""
    deadline = time.monotonic() + LOCK_WAIT_S
    frontend = os.open(FRONTEND_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o640)
    while True:
        try:
            fcntl.lockf(frontend, fcntl.LOCK_EX | fcntl.LOCK_NB)
            database = os.open(DATABASE_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o640)
            who = holder(database)
            os.close(database)
            if who is None:
                return frontend, None
            fcntl.lockf(frontend, fcntl.LOCK_UN)
            why = f"{who} held {DATABASE_LOCK}"
        except OSError:
            why = f"{holder(frontend) or 'another process'} held {FRONTEND_LOCK}"
        if time.monotonic() > deadline:
            os.close(frontend)
            return None, f"{why} for more than {LOCK_WAIT_S} s"
        time.sleep(0.5)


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
    lock, why = dpkg_lock()
    if lock is None:
        print(f"skipped: dpkg's lock not free: {why}")
        return SKIPPED
    # Held here from dpkg -i to dpkg --purge; dpkg, told so, takes only its own lock, as under apt.
    os.environ["DPKG_FRONTEND_LOCKED"] = "1"
    try:
        if installed():
            print("skipped: a provctl package is installed on this machine, and would be "
                  "replaced")
            return SKIPPED
        return install_run_remove(packages[0])
    finally:
        os.close(lock)


if __name__ == "__main__":
    sys.exit(main())
