#!/usr/bin/env python3
"""The real provctl on a real store in a fresh folder: each step's streams and exit status.

  end_to_end.py path/to/provctl
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenario_table import NO_PROVIDER, RIGHTS, failed  # noqa: E402

SKIPPED = 77
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]

A = "Contoso KSP"
B = "Fabrikam KSP"
REGISTER_A = ["-register", A, "contoso_ksp.dll", "Contoso"]

# (who, arguments, stdout, stderr, exit status)
STEPS = [
    ("owner", ["-enum"], [], [], 0),
    ("owner", REGISTER_A, [], [], 0),
    ("owner", ["-register", B, "C:\\Program Files\\Fabrikam\\ksp.dll", "Fabrikam"], [], [], 0),
    ("owner", ["-enum"], [A, B], [], 0),
    ("owner", REGISTER_A, [],
     [failed("BCryptRegisterProvider", -1073741771),
      failed("BCryptAddContextFunctionProvider", -1073741771)], 0),
    ("owner", ["-unregister", A], [], [], 0),
    ("owner", ["-enum", "extra"], [B], [], 0),
    ("owner", ["-unregister", A], [],
     [failed("BCryptRemoveContextFunctionProvider", -1073741275), NO_PROVIDER], 3),
    ("owner", ["-register", A, "contoso_ksp.dll", "Contoso"], [], [], 0),
    ("owner", ["-enum"], [B, A], [], 0),
    # Someone else: may read the store, may not change it.
    ("nobody", ["-register", "Intruder", "evil.dll", "Evil"], [],
     [failed("BCryptRegisterProvider", -1073741790), RIGHTS], 5),
    ("nobody", ["-unregister", B], [],
     [failed("BCryptRemoveContextFunctionProvider", -1073741790), RIGHTS], 5),
    ("nobody", ["-enum"], [B, A], [], 0),
]


def run(command, env):
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    return (done.stdout.decode("latin-1").splitlines(),
            done.stderr.decode("latin-1").splitlines(), done.returncode)


def main():
    as_root = os.geteuid() == 0
    failures = 0
    with tempfile.TemporaryDirectory(prefix="provctl-e2e-") as folder:
        os.chmod(folder, 0o755)
        # A copy the unprivileged user can reach wherever the build tree lies.
        program = os.path.join(folder, "provctl")
        shutil.copy(sys.argv[1], program)
        store = os.path.join(folder, "cng", "configuration.db")
        env = dict(os.environ, CNG_STORE=store)
        skipped = 0
        for who, args, stdout, stderr, status in STEPS:
            if who == "nobody" and not as_root:
                skipped += 1
                continue
            before = open(store, "rb").read() if who == "nobody" else None
            got = run((NOBODY if who == "nobody" else []) + [program] + args, env)
            unchanged = before is None or open(store, "rb").read() == before
            if got != (stdout, stderr, status) or not unchanged:
                failures += 1
                print(f"FAIL {who} {args}\n  expected {(stdout, stderr, status)}\n  got      {got}"
                      + ("" if unchanged else "\n  and the store was changed"))
        passed = len(STEPS) - failures - skipped
        print(f"end to end: {passed} passed, {failures} failed, {skipped} skipped")
        if skipped:
            print("skipped: the steps of another user need root to drop to an unprivileged one")
    if failures:
        return 1
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
