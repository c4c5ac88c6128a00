#!/usr/bin/env python3
"""valgrind memcheck over every command, on the scripted platform and on a real store: no error,
no leak, and the tool's own exit status unchanged.

  memcheck.py PROVCTL_SCRIPTED PROVCTL
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import tally  # noqa: E402

VALGRIND = ["valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--show-leak-kinds=definite,indirect,possible",
            "--errors-for-leak-kinds=definite,indirect,possible"]

ENUM_NAMES = "BCryptEnumRegisteredProviders=0:Microsoft Software Key Storage Provider,Contoso KSP"

# (program, arguments, CNG_SCRIPT, exit status)
SCRIPTED = [
    (["-register", "Contoso KSP", "contoso.dll", "Contoso"], "", 0),
    (["-register", "Contoso KSP", "contoso.dll", "Contoso"],
     "BCryptRegisterProvider=C0000035;BCryptAddContextFunctionProvider=C0000035", 0),
    (["-register", "Contoso KSP", "contoso.dll", "Contoso"], "BCryptRegisterProvider=C0000022", 5),
    (["-unregister", "Contoso KSP"], "", 0),
    (["-unregister", "Contoso KSP"], "BCryptRemoveContextFunctionProvider=C0000225", 3),
    (["-enum"], ENUM_NAMES, 0),
    (["-enum"], "BCryptEnumRegisteredProviders=C0000001:a", 0),
    (["-enum"], "BCryptEnumRegisteredProviders=0:null", 0),
    (["-bogus"], "", 2),
]
REAL = [
    (["-enum"], 0),
    (["-register", "Contoso KSP", "contoso.dll", "Contoso"], 0),
    (["-register", "Contoso KSP", "contoso.dll", "Contoso"], 0),
    (["-register", "Fabrikam KSP", "fabrikam.dll", "Fabrikam"], 0),
    (["-enum"], 0),
    (["-unregister", "Contoso KSP"], 0),
    (["-unregister", "Contoso KSP"], 3),
    (["-enum"], 0),
]


def check(command, env, status):
    done = subprocess.run(VALGRIND + command, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300)
    if done.returncode != status:
        print(f"FAIL {command[1:]}: exit status {done.returncode}, expected {status}")
        print(done.stderr.decode("latin-1"))
        return False
    return True


def main():
    scripted, real = sys.argv[1], sys.argv[2]
    results = []
    with tempfile.TemporaryDirectory() as folder:
        for args, script, status in SCRIPTED:
            env = dict(os.environ, CNG_SCRIPT=script, CNG_CALL_LOG=os.path.join(folder, "calls"))
            results.append(check([scripted] + args, env, status))
        env = dict(os.environ, CNG_STORE=os.path.join(folder, "cng", "store.db"))
        for args, status in REAL:
            results.append(check([real] + args, env, status))
    return tally("memcheck", results.count(True), results.count(False))


if __name__ == "__main__":
    sys.exit(main())
