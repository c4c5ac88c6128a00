#!/usr/bin/env python3
"""Changes on a full file system: each one that finds no room fails with STATUS_DISK_FULL and exit
status 1, never with a signal; the store opens whole, with every earlier registration and no part
of a failed call; once there is room again, the next change goes through. Run as root, on a tmpfs
of 1 MiB and on an ext4 file system of 1 KiB blocks mounted from a file, each in a mount
namespace of its own; each is reported skipped where this machine cannot make it.

  full_disk.py PROVCTL
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader  # noqa: E402
from constants import SKIPPED, STATUS_DISK_FULL, printed  # noqa: E402
from scenario_table import failed  # noqa: E402
from verdict import tally  # noqa: E402

DISK_FULL = printed(STATUS_DISK_FULL)
INSIDE = "--inside"


def fill(folder):
    """Writes a file until the file system has no room left, in ever smaller pieces."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as filler:
        for piece in (65536, 4096, 512, 1):
            try:
                while True:
                    filler.write(b"\0" * piece)
            except OSError:
                pass


def changes_on(program, folder):
    """The checks, run inside the mounted file system at folder; returns the problems found."""
    store = os.path.join(folder, "cng", "store.db")
    env = dict(os.environ, CNG_STORE=store)

    def run(*args):
        done = subprocess.run([program, *args], env=env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        return done.returncode, done.stderr.decode("latin-1").splitlines()

    problems = []
    if run("-register", "Old KSP", "old.dll", "Old")[0] != 0:
        return ["the first registration failed with room to spare"]
    fill(folder)
    refusals = 0
    expected = {"Old KSP"}
    for i in range(40):
        name = f"Full KSP {i}"
        status, stderr = run("-register", name, "x" * 3000 + ".dll", name)
        if status == 0:
            expected.add(name)
        elif status != 1 or not stderr or any(
                line not in {failed(call, DISK_FULL) for call in (
                    "BCryptRegisterProvider", "BCryptAddContextFunction",
                    "BCryptAddContextFunctionProvider")} for line in stderr):
            problems.append(f"{name}: exit status {status}, {stderr}")
            break
        else:
            refusals += 1
        registrations = store_reader.registrations(store)
        if store_reader.integrity(store) != "ok" or not expected <= set(registrations) or (
                set(registrations) - expected - {name}):
            problems.append(f"after {name}: {sorted(registrations)}, expected {sorted(expected)}")
            break
        if refusals >= 3:
            break
    if refusals < 3 and not problems:
        problems.append("the file system never filled up")
    left = set(os.listdir(os.path.dirname(store))) - {"store.db", "store.db-lock"}
    if left:
        problems.append(f"failed changes left {sorted(left)}")
    os.remove(os.path.join(folder, "filler"))
    status, stderr = run("-register", "After KSP", "after.dll", "After")
    if status != 0 or "After KSP" not in store_reader.registrations(store):
        problems.append(f"with room again: exit status {status}, {stderr}")
    return problems


def inside(program, folder):
    problems = changes_on(program, folder)
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


def main():
    if sys.argv[1] == INSIDE:
        return inside(sys.argv[3], sys.argv[2])
    program = os.path.abspath(sys.argv[1])
    me = [sys.executable, os.path.abspath(__file__), INSIDE]
    passed = failures = 0
    skipped = []
    with tempfile.TemporaryDirectory(prefix="full-disk-") as top:
        mount_point = os.path.join(top, "mnt")
        os.mkdir(mount_point)
        image = os.path.join(top, "image")
        kinds = []
        if os.geteuid() != 0:
            # Mounted in a user namespace of its own, the folders above the mount would belong
            # to an owner the namespace does not map, which a change rightly refuses to trust.
            skipped.append("a tmpfs of 1 MiB: mounting one needs root")
            skipped.append("ext4 of 1 KiB blocks: a loop mount needs root")
        else:
            kinds.append(("a tmpfs of 1 MiB",
                          ["unshare", "--mount", "sh", "-c",
                           'mount -t tmpfs -o size=1m tmpfs "$1" && shift && exec "$@"', "sh",
                           mount_point]))
            subprocess.run(["truncate", "-s", "4M", image], check=True)
            made = subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "1024", image],
                                  capture_output=True)
            if made.returncode == 0:
                kinds.append(("ext4 of 1 KiB blocks",
                              ["unshare", "--mount", "sh", "-c",
                               'mount -o loop "$1" "$2" && shift 2 && exec "$@"', "sh", image,
                               mount_point]))
            else:
                skipped.append("ext4 of 1 KiB blocks: mkfs.ext4 failed")
        for kind, prefix in kinds:
            probe = subprocess.run(prefix + ["true"], capture_output=True)
            if probe.returncode != 0:
                skipped.append(f"{kind}: cannot be mounted here ({probe.stderr.decode().strip()})")
                continue
            done = subprocess.run(prefix + me + [mount_point, program], capture_output=True,
                                  text=True, timeout=600)
            print(f"{kind}:\n{done.stdout}{done.stderr}", end="")
            if done.returncode == 0:
                passed += 1
            else:
                failures += 1
                print(f"FAIL {kind}: exit status {done.returncode}")
    for reason in skipped:
        print("skipped:", reason)
    result = tally("full disk", passed, failures)
    return SKIPPED if not (passed or failures) else result


if __name__ == "__main__":
    sys.exit(main())
