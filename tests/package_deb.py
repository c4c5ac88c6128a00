#!/usr/bin/env python3
"""The Debian package the deb preset makes: what it holds and lintian's verdict on it, or, with
--install, that it installs, runs and goes away again (dpkg -i, provctl, dpkg --purge); the
installed executable hardened as the distribution asks. With --hardening, the executable the
package holds is hardened as hardening.py checks the release, its objects read from the folder
the package was built in. With --reproducible, the package is built again in other folders, under
each umask, with and without SOURCE_DATE_EPOCH, and (as root) from a checkout another account
owns, which git will not read unasked: every one is the same bytes as the first, every time in it
is the source's (the last commit's, or SOURCE_DATE_EPOCH's), and lintian finds nothing in it.

  package_deb.py [--install | --hardening] PACKAGE_FOLDER
  package_deb.py --reproducible SOURCE_DIR PACKAGE_FOLDER

--install changes the machine: it needs root, and is skipped where a provctl package is installed
already, which it would replace, or where another process (apt, an unattended upgrade) holds
dpkg's lock for longer than LOCK_WAIT_S.
"""
import concurrent.futures
import fcntl
import glob
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from constants import NOBODY_ID, SKIPPED  # noqa: E402
from verdict import tally, verdict  # noqa: E402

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


def lintian(package):
    """lintian's errors and warnings on the package, as problems. Its temporary files go in a
    folder of this run's own, which goes with it."""
    with tempfile.TemporaryDirectory(prefix="provctl-lintian-") as scratch:
        lint = run(["lintian", "--pedantic", package], env=dict(os.environ, TMPDIR=scratch))
    print(lint.stdout, end="")
    found = [line for line in lint.stdout.splitlines() if line[:2] in ("E:", "W:")]
    problems = [f"lintian: {line}" for line in found]
    if lint.returncode != 0 and not found:
        problems.append(f"lintian exited {lint.returncode}: {lint.stderr.strip()}")
    return problems


def contents_and_lintian(package):
    problems = []
    listing = run(["dpkg-deb", "-c", package]).stdout.split()
    problems += [f"{path} not in the package" for path in CONTENTS if path not in listing]
    found = lintian(package)
    problems += found
    return verdict("debian package", problems, f"{len(listing) // 6} entries, lintian: "
                   f"{len(found)} errors and warnings")


def source_date(source):
    """The date the package must carry: SOURCE_DATE_EPOCH's, or the last commit's."""
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return int(os.environ["SOURCE_DATE_EPOCH"])
    top = os.path.realpath(source)
    return int(run(["git", "-c", f"safe.directory={top}", "-C", source, "log", "-1",
                    "--format=%ct"], check=True).stdout)


def times(package):
    """Every time the package holds: its members', and those of the files in them."""
    with open(package, "rb") as f:
        data = f.read()
    found, at = set(), 8
    while at < len(data):
        found.add(int(data[at + 16:at + 28]))
        at += 60 + int(data[at + 48:at + 58])
        at += at % 2
    with tempfile.TemporaryDirectory() as unpacked:
        for member in ("control", "data"):
            listed = os.path.join(unpacked, member + ".tar")
            with open(listed, "wb") as out:
                subprocess.run(["dpkg-deb", "--ctrl-tarfile" if member == "control" else
                                "--fsys-tarfile", package], stdout=out, check=True)
            with tarfile.open(listed) as archive:
                found |= {entry.mtime for entry in archive.getmembers()}
    return found


def build_package(source, folder, mask, epoch):
    """The deb preset's package built from source in folder under the umask, SOURCE_DATE_EPOCH
    set to epoch (or unset where None): (its path, or None, and what the build said)."""
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    said = ""
    for step in (["cmake", "-S", source, "--preset", "deb", "-B", folder],
                 ["cmake", "--build", folder, "--target", "package"]):
        done = subprocess.run(step, cwd=source, env=env, capture_output=True, text=True,
                              preexec_fn=lambda: os.umask(mask))
        said += done.stdout + done.stderr
        if done.returncode != 0:
            return None, said
    found = glob.glob(os.path.join(folder, "provctl_*.deb"))
    return (found[0] if len(found) == 1 else None), said


def others_checkout(source, top):
    """A clone of source holding its working tree's files, owned by another account."""
    checkout = os.path.join(top, "checkout")
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", source, checkout], check=True)
    tracked = run(["git", "-C", source, "ls-files", "-z"], check=True).stdout.split("\0")
    for name in filter(None, tracked):
        if os.path.isfile(os.path.join(source, name)):
            shutil.copy2(os.path.join(source, name), os.path.join(checkout, name))
    for root, dirs, files in os.walk(checkout):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.lchown(name, NOBODY_ID, NOBODY_ID)
    return checkout


def reproducible(source, package):
    """The package built again by each row: the same bytes, the source's times, lintian clean."""
    expected = hashlib.sha256(open(package, "rb").read()).hexdigest()
    date = source_date(source)
    passed = failed = 0
    wrong = sorted(times(package) - {date})
    if wrong:
        print(f"FAIL the first package holds times {wrong[:5]}, not the source's {date}")
        failed += 1
    else:
        passed += 1
    with tempfile.TemporaryDirectory(prefix="provctl-deb-again-") as top:
        os.chmod(top, 0o755)
        # (row, source, umask, SOURCE_DATE_EPOCH)
        rows = [("another folder, umask 002", source, 0o002, None),
                ("another folder, umask 022", source, 0o022, None),
                ("another folder, umask 077", source, 0o077, None),
                ("SOURCE_DATE_EPOCH the source's date, umask 022", source, 0o022, date)]
        if os.geteuid() == 0:
            rows.append(("as root, from a checkout another account owns", others_checkout(
                source, top), 0o022, None))
        else:
            print("row skipped: a checkout another account owns needs root")
        with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
            built = list(pool.map(lambda numbered: build_package(
                numbered[1][1], os.path.join(top, f"build-{numbered[0]}"), *numbered[1][2:]),
                enumerate(rows)))
        for (name, _, mask, _), (again, said) in zip(rows, built):
            problems = []
            if again is None:
                problems.append(f"the build failed:\n{said[-1500:]}")
            else:
                digest = hashlib.sha256(open(again, "rb").read()).hexdigest()
                if digest != expected:
                    listing = run(["dpkg-deb", "-c", again]).stdout
                    problems.append(f"sha256 {digest}, not the first package's {expected}:\n"
                                    f"{listing}")
                old = os.umask(mask)
                try:
                    problems += lintian(again)
                finally:
                    os.umask(old)
            for problem in problems:
                print(f"FAIL {name}: {problem}")
            failed += bool(problems)
            passed += not problems
    return tally("reproducible package", passed, failed)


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
    if sys.argv[1] == "--reproducible":
        packages = glob.glob(os.path.join(sys.argv[3], "provctl_*.deb"))
        if len(packages) != 1:
            print(f"FAIL not one package in {sys.argv[3]}: {packages}")
            return 1
        return reproducible(os.path.abspath(sys.argv[2]), packages[0])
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
