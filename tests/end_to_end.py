#!/usr/bin/env python3
"""The real provctl on a real store in a fresh folder: each step's streams and exit status. With
--other-user, the steps of another account, who may list but not change the store, after the
owner's; those need root to drop to an unprivileged account, and are skipped without it.

  end_to_end.py [--other-user] path/to/provctl
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import (NOBODY, SKIPPED, STATUS_ACCESS_DENIED,  # noqa: E402
                       STATUS_INVALID_PARAMETER, STATUS_NOT_FOUND, STATUS_OBJECT_NAME_COLLISION,
                       printed)
from scenario_table import NO_PROVIDER, RIGHTS, failed  # noqa: E402
from verdict import tally  # noqa: E402

COLLISION = printed(STATUS_OBJECT_NAME_COLLISION)
DENIED = printed(STATUS_ACCESS_DENIED)
INVALID = printed(STATUS_INVALID_PARAMETER)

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
     [failed("BCryptRegisterProvider", COLLISION),
      failed("BCryptAddContextFunctionProvider", COLLISION)], 0),
    ("owner", ["-unregister", A], [], [], 0),
    ("owner", ["-enum", "extra"], [B], [], 0),
    ("owner", ["-unregister", A], [],
     [failed("BCryptRemoveContextFunctionProvider", printed(STATUS_NOT_FOUND)), NO_PROVIDER], 3),
    # Names compare as the registry compares them, without regard to case; each keeps the case
    # it was registered with. Arguments are bytes widened one by one: 0xE9 is é, 0xC9 É.
    ("owner", REGISTER_A, [], [], 0),
    ("owner", ["-register", "CONTOSO ksp", "other.dll", "Other"], [],
     [failed("BCryptRegisterProvider", COLLISION),
      failed("BCryptAddContextFunctionProvider", COLLISION)], 0),
    ("owner", ["-enum"], [B, A], [], 0),
    ("owner", ["-unregister", "contoso KSP"], [], [], 0),
    ("owner", ["-register", "Caf\xe9", "cafe.dll", "Cafe"], [], [], 0),
    ("owner", ["-register", "CAF\xc9", "other.dll", "Other"], [],
     [failed("BCryptRegisterProvider", COLLISION),
      failed("BCryptAddContextFunctionProvider", COLLISION)], 0),
    ("owner", ["-enum"], [B, "Caf?"], [], 0),
    ("owner", ["-unregister", "caf\xc9"], [], [], 0),
    ("owner", ["-enum"], [B], [], 0),
    ("owner", ["-register", A, "contoso_ksp.dll", "Contoso"], [], [], 0),
    ("owner", ["-enum"], [B, A], [], 0),
    # The tool passes each name on as it is; the store refuses a name no registry key can have
    # (empty, over 255 units, holding a backslash) and takes 255 units of a byte beyond ASCII.
    ("owner", ["-register", "Contoso\\KSP", "c.dll", "C"], [],
     [failed("BCryptRegisterProvider", INVALID)], 1),
    ("owner", ["-register", "k" * 256, "k.dll", "K"], [],
     [failed("BCryptRegisterProvider", INVALID)], 1),
    ("owner", ["-register", "", "e.dll", "E"], [], [failed("BCryptRegisterProvider", INVALID)], 1),
    ("owner", ["-unregister", "Contoso\\KSP"], [],
     [failed("BCryptRemoveContextFunctionProvider", INVALID)], 1),
    ("owner", ["-register", "\xe9" * 255, "e.dll", "E"], [], [], 0),
    ("owner", ["-enum"], [B, A, "?" * 255], [], 0),
    ("owner", ["-unregister", "\xc9" * 255], [], [], 0),
    ("owner", ["-enum"], [B, A], [], 0),
    # Someone else: may read the store, may not change it.
    ("nobody", ["-register", "Intruder", "evil.dll", "Evil"], [],
     [failed("BCryptRegisterProvider", DENIED), RIGHTS], 5),
    ("nobody", ["-unregister", B], [],
     [failed("BCryptRemoveContextFunctionProvider", DENIED), RIGHTS], 5),
    ("nobody", ["-enum"], [B, A], [], 0),
]


def run(command, env):
    # Each character below 0x100 reaches provctl as the one byte of that value.
    command = [word.encode("latin-1") for word in command]
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    return (done.stdout.decode("latin-1").splitlines(),
            done.stderr.decode("latin-1").splitlines(), done.returncode)


def main():
    other_user = sys.argv[1] == "--other-user"
    if other_user and os.geteuid() != 0:
        print("skipped: the steps of another account need root to drop to an unprivileged one")
        return SKIPPED
    failures = passed = 0
    with tempfile.TemporaryDirectory(prefix="provctl-e2e-") as folder:
        os.chmod(folder, 0o755)
        # A copy the unprivileged user can reach wherever the build tree lies.
        program = os.path.join(folder, "provctl")
        shutil.copy(sys.argv[-1], program)
        store = os.path.join(folder, "cng", "configuration.db")
        env = dict(os.environ, CNG_STORE=store)
        for who, args, stdout, stderr, status in STEPS:
            if who == "nobody" and not other_user:
                continue
            # With --other-user the owner's steps only set the store up.
            counted = (who == "nobody") == other_user
            before = open(store, "rb").read() if who == "nobody" else None
            got = run((NOBODY if who == "nobody" else []) + [program] + args, env)
            unchanged = before is None or open(store, "rb").read() == before
            if got != (stdout, stderr, status) or not unchanged:
                failures += 1
                print(f"FAIL {who} {args}\n  expected {(stdout, stderr, status)}\n  got      {got}"
                      + ("" if unchanged else "\n  and the store was changed"))
            elif counted:
                passed += 1
    return tally("end to end", passed, failures)


if __name__ == "__main__":
    sys.exit(main())
