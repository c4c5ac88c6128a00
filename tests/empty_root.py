#!/usr/bin/env python3
"""The static release binary in a root that holds nothing but itself: no C library, no locale
files, no account files. Every command works there with its exact output, and names still match
without regard to case, non-ASCII ones included, from the tool's own table. Run in a chroot as
root, or in a user namespace of its own (unshare --map-root-user --root) otherwise; skipped where
neither can be made.

  empty_root.py PROVCTL
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import (SKIPPED, STATUS_NOT_FOUND, STATUS_OBJECT_NAME_COLLISION,  # noqa: E402
                       printed)
from scenario_table import NO_PROVIDER, failed  # noqa: E402

COLLIDED = [failed("BCryptRegisterProvider", printed(STATUS_OBJECT_NAME_COLLISION)),
            failed("BCryptAddContextFunctionProvider", printed(STATUS_OBJECT_NAME_COLLISION))]

# (arguments, stdout, stderr, exit status). Each character below 0x100 reaches the tool as the one
# byte of that value: 0xE9 is é, 0xC9 É, which only the built-in table tells the same; the C
# locale the tool keeps writes each as "?".
STEPS = [
    (["-enum"], [], [], 0),
    (["-register", "Contoso KSP", "contoso_ksp.dll", "Contoso"], [], [], 0),
    (["-register", "CONTOSO ksp", "other.dll", "Other"], [], COLLIDED, 0),
    (["-register", "Caf\xe9", "cafe.dll", "Cafe"], [], [], 0),
    (["-register", "CAF\xc9", "other.dll", "Other"], [], COLLIDED, 0),
    (["-enum"], ["Contoso KSP", "Caf?"], [], 0),
    (["-unregister", "CONTOSO ksp"], [], [], 0),
    (["-enum"], ["Caf?"], [], 0),
    (["-unregister", "caf\xc9"], [], [], 0),
    (["-enum"], [], [], 0),
    (["-unregister", "Contoso KSP"], [],
     [failed("BCryptRemoveContextFunctionProvider", printed(STATUS_NOT_FOUND)), NO_PROVIDER], 3),
]
# What the root holds once the steps are done: the binary, and the store it made with its lock.
LEFT = ["cng", "cng/store.db", "cng/store.db-lock", "provctl"]


def works(command):
    try:
        return subprocess.run(command, capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def enter(root):
    """The command that runs what follows it with root as "/", or None where none can."""
    chroot, unshare = shutil.which("chroot"), shutil.which("unshare")
    if os.geteuid() == 0 and chroot and works([chroot, "/", "true"]):
        return [chroot, root]
    if unshare and works([unshare, "--map-root-user", "true"]):
        return [unshare, "--map-root-user", f"--root={root}"]
    return None


def main():
    with tempfile.TemporaryDirectory(prefix="empty-root-") as root:
        os.chmod(root, 0o755)
        prefix = enter(root)
        if prefix is None:
            print("skipped: neither a chroot (root) nor a user namespace can be made here")
            return SKIPPED
        shutil.copy(sys.argv[1], os.path.join(root, "provctl"))
        # Nothing from outside: a container's usual settings, the locale among them, name what
        # is not there.
        env = {"CNG_STORE": "/cng/store.db", "LANG": "C.UTF-8", "PATH": "/"}
        failures = passed = 0
        for args, stdout, stderr, status in STEPS:
            command = prefix + ["/provctl"] + args
            done = subprocess.run([word.encode("latin-1") for word in command], env=env,
                                  capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
            got = (done.stdout.decode("latin-1").splitlines(),
                   done.stderr.decode("latin-1").splitlines(), done.returncode)
            if got != (stdout, stderr, status):
                failures += 1
                print(f"FAIL {args}\n  expected {(stdout, stderr, status)}\n  got      {got}")
            else:
                passed += 1
        left = sorted(os.path.relpath(os.path.join(folder, name), root)
                      for folder, folders, files in os.walk(root) for name in folders + files)
        if left != LEFT:
            failures += 1
            print(f"FAIL the root holds {left}, not {LEFT}")
        else:
            passed += 1
    print(f"empty root, entered with {os.path.basename(prefix[0])}: {passed} passed, "
          f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
