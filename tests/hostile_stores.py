#!/usr/bin/env python3
"""The real provctl on stores that are broken or out of reach: each command gives a clear status
line and its exit status, never crashes, and leaves the file byte for byte as it was.

  hostile_stores.py PROVCTL
"""
import os
import random
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenario_table import RIGHTS, failed  # noqa: E402

CORRUPT = -1073741566  # STATUS_FILE_CORRUPT_ERROR
IS_A_DIRECTORY = -1073741638  # STATUS_FILE_IS_A_DIRECTORY
ACCESS_DENIED = -1073741790
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def broken(status):
    """What each command must give on a store it cannot use at all."""
    return [
        (["-register", "New KSP", "new.dll", "New"], [],
         [failed("BCryptRegisterProvider", status)], 1),
        (["-unregister", "Old KSP"], [], [failed("BCryptRemoveContextFunctionProvider", status)], 1),
        (["-enum"], [], [failed("BCryptEnumRegisteredProviders", status)], 0),
    ]


def refused(listed):
    """What each command must give on a store the caller may read but not change."""
    return [
        (["-register", "New KSP", "new.dll", "New"], [],
         [failed("BCryptRegisterProvider", ACCESS_DENIED), RIGHTS], 5),
        (["-unregister", "Old KSP"], [],
         [failed("BCryptRemoveContextFunctionProvider", ACCESS_DENIED), RIGHTS], 5),
        (["-enum"], listed, [], 0),
    ]


def snapshot(path):
    """Everything about a path that a command must not change."""
    if not os.path.lexists(path):
        return "missing"
    if os.path.isdir(path):
        return ("directory", sorted(os.listdir(path)))
    with open(path, "rb") as f:
        return ("file", stat.S_IMODE(os.stat(path).st_mode), f.read())


def main():
    program_source = sys.argv[1]
    as_root = os.geteuid() == 0
    rng = random.Random(5)
    failures = kinds = 0
    with tempfile.TemporaryDirectory(prefix="hostile-") as top:
        os.chmod(top, 0o755)
        program = os.path.join(top, "provctl")
        shutil.copy(program_source, program)

        good = os.path.join(top, "good.db")
        subprocess.run([program, "-register", "Old KSP", "old.dll", "Old"], check=True,
                       env=dict(os.environ, CNG_STORE=good))
        whole = open(good, "rb").read()
        other = os.path.join(top, "other.db")
        with sqlite3.connect(other) as db:
            db.execute("CREATE TABLE accounts (name TEXT, secret TEXT)")
            db.execute("INSERT INTO accounts VALUES ('a', 'b')")
        foreign = open(other, "rb").read()

        def file_kind(data, mode=0o644, folder_mode=0o755):
            def make(folder):
                path = os.path.join(folder, "store.db")
                with open(path, "wb") as f:
                    f.write(data)
                os.chmod(path, mode)
                os.chmod(folder, folder_mode)
                return path
            return make

        def directory_kind(folder):
            path = os.path.join(folder, "store.db")
            os.mkdir(path)
            return path

        def missing_folder_kind(folder):
            os.chmod(folder, 0o555)
            return os.path.join(folder, "cng", "store.db")

        # (kind, make the store in a folder, who runs, expected (args, stdout, stderr, status))
        table = [
            ("empty file", file_kind(b""), "owner", broken(CORRUPT)),
            ("truncated store", file_kind(whole[:len(whole) // 2]), "owner", broken(CORRUPT)),
            ("store cut to its header", file_kind(whole[:100]), "owner", broken(CORRUPT)),
            ("store with bytes appended", file_kind(whole + b"\0" * 4096), "owner",
             broken(CORRUPT)),
            ("random bytes", file_kind(bytes(rng.randrange(256) for _ in range(20000))), "owner",
             broken(CORRUPT)),
            ("SQLite file of another schema", file_kind(foreign), "owner", broken(CORRUPT)),
            ("directory in its place", directory_kind, "owner", broken(IS_A_DIRECTORY)),
            ("read-only store", file_kind(whole, 0o444), "other", refused(["Old KSP"])),
            ("store in a read-only folder", file_kind(whole, 0o666, 0o555), "other",
             refused(["Old KSP"])),
            ("missing folder that cannot be made", missing_folder_kind, "other", refused([])),
        ]
        for kind, make, who, steps in table:
            kinds += 1
            folder = tempfile.mkdtemp(dir=top)
            os.chmod(folder, 0o755)
            store = make(folder)
            before = snapshot(store)
            prefix = NOBODY if who == "other" and as_root else []
            for args, stdout, stderr, status in steps:
                done = subprocess.run(prefix + [program] + args, capture_output=True, timeout=60,
                                      env=dict(os.environ, CNG_STORE=store),
                                      stdin=subprocess.DEVNULL)
                got = (done.stdout.decode("latin-1").splitlines(),
                       done.stderr.decode("latin-1").splitlines(), done.returncode)
                if got != (stdout, stderr, status) or snapshot(store) != before:
                    failures += 1
                    print(f"FAIL {kind}: {args}\n  expected {(stdout, stderr, status)}\n"
                          f"  got      {got}"
                          + ("" if snapshot(store) == before else "\n  and the store changed"))
            os.chmod(folder, 0o755)
    print(f"hostile stores: {kinds} kinds tried")
    print(f"hostile stores: {kinds * 3 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
