#!/usr/bin/env python3
"""provctl.exe takes bcrypt.dll from the system folder only. A copy of provctl.exe is run from a
folder that also holds a planted bcrypt.dll, the folder's own and the working folder, while the
prefix's system folder holds the scripted one: for every command, standard output, standard error,
the exit status and the platform calls are the scripted platform's, and the planted DLL is never
loaded (it would say so on standard error, and fail every call).

  dll_search.py PLANTED_BCRYPT_DLL LAUNCHER provctl.exe
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

# Each command, the scripted answers, and what the scripted platform makes of it: standard output,
# standard error, exit status and the functions called, in order.
CASES = [
    (["-enum"], "BCryptEnumRegisteredProviders=0:Alpha,Beta",
     ["Alpha", "Beta"], [], 0, ["BCryptEnumRegisteredProviders", "BCryptFreeBuffer"]),
    (["-register", "Contoso KSP", "contoso_ksp.dll", "Contoso"], "",
     [], [], 0, ["BCryptRegisterProvider", "BCryptAddContextFunction",
                 "BCryptAddContextFunctionProvider"]),
    (["-unregister", "Contoso KSP"], "BCryptRemoveContextFunctionProvider=C0000225",
     [], ["BCryptRemoveContextFunctionProvider failed with error code -1073741275",
          "Removing KSP failed because no provider this name was found."],
     3, ["BCryptRemoveContextFunctionProvider"]),
]


def lines(data):
    return data.decode("latin-1").replace("\r\n", "\n").splitlines()


def main():
    planted, launcher, exe = sys.argv[1:4]
    problems = []
    with tempfile.TemporaryDirectory(prefix="provctl-planted-") as folder:
        shutil.copy(exe, os.path.join(folder, "provctl.exe"))
        shutil.copy(planted, os.path.join(folder, "bcrypt.dll"))
        log = os.path.join(folder, "calls.log")
        for args, script, stdout, stderr, status, calls in CASES:
            if os.path.exists(log):
                os.remove(log)
            env = dict(os.environ, WINEDLLOVERRIDES="bcrypt=n", CNG_SCRIPT=script,
                       CNG_CALL_LOG="calls.log")
            done = subprocess.run([launcher, os.path.join(folder, "provctl.exe"), *args],
                                  cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60)
            logged = open(log).read().splitlines() if os.path.exists(log) else []
            got = (lines(done.stdout), lines(done.stderr), done.returncode,
                   [line.split("(", 1)[0] for line in logged])
            if got != (stdout, stderr, status, calls):
                problems.append(f"{' '.join(args)}: stdout {got[0]}, stderr {got[1]}, exit "
                                f"{got[2]}, calls {got[3]}; the system folder's bcrypt.dll gives "
                                f"{stdout}, {stderr}, {status}, {calls}")
    return verdict("dll_search", problems,
                   f"{len(CASES)} commands run beside a planted bcrypt.dll")


if __name__ == "__main__":
    sys.exit(main())
