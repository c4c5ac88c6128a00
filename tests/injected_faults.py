#!/usr/bin/env python3
"""System calls that fail under a change, one at a time, made to fail by strace's fault injection:
ENOSPC and EIO at each write and each sync of a registration, of a removal and of the first
registration that creates the store. A run that fails says so with the status of the fault
(STATUS_DISK_FULL for ENOSPC, STATUS_IO_DEVICE_ERROR for EIO) and exit status 1, and the store holds
what the calls before the one it names made; a failed sync may leave that call's change in place
too, once renamed, not known to be durable, except the first one's, which leaves nothing. A run
that succeeds made its whole change. Either way the store opens whole and nothing is left beside
it.

  injected_faults.py PROVCTL
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader  # noqa: E402
from constants import STATUS_DISK_FULL, STATUS_IO_DEVICE_ERROR, printed  # noqa: E402
from sanitizers import without_leak_check  # noqa: E402
from verdict import tally  # noqa: E402

without_leak_check()

STATUSES = {"ENOSPC": printed(STATUS_DISK_FULL), "EIO": printed(STATUS_IO_DEVICE_ERROR)}
CALLS = ("write", "pwrite64", "fsync", "fdatasync")
# How many of a run's platform calls that change the store come before each call it makes.
CHANGES_BEFORE = {"BCryptRegisterProvider": 0, "BCryptAddContextFunction": 1,
                  "BCryptAddContextFunctionProvider": 1, "BCryptRemoveContextFunctionProvider": 0,
                  "BCryptUnregisterProvider": 1}
# (what, arguments, registered and in KEY_STORAGE after each of its platform calls)
RUNS = [
    ("a registration", ["-register", "New KSP", "new.dll", "New"],
     [("New KSP", (True, False)), ("New KSP", (True, True))]),
    ("a removal", ["-unregister", "Old KSP"],
     [("Old KSP", (True, False)), ("Old KSP", (False, False))]),
    ("the first registration", ["-register", "New KSP", "new.dll", "New"],
     [("New KSP", (True, False)), ("New KSP", (True, True))]),
]


def state(store):
    """The store's state, {} where there is none, None where it is damaged."""
    if not os.path.exists(store):
        return {}
    if store_reader.integrity(store) != "ok":
        return None
    return store_reader.state(store)


def count(program, args, env, call):
    trace = subprocess.run(["strace", "-f", "-qq", "-e", f"trace={call}", "-o", "/dev/stdout",
                            program] + args, env=env, capture_output=True, text=True)
    return sum(1 for line in trace.stdout.splitlines() if line.split("(")[0].split()[-1] == call)


def main():
    program = sys.argv[1]
    failures = passed = 0
    with tempfile.TemporaryDirectory(prefix="faults-") as top:
        seed = os.path.join(top, "seed", "store.db")
        subprocess.run([program, "-register", "Old KSP", "old.dll", "Old"], check=True,
                       env=dict(os.environ, CNG_STORE=seed))
        for what, args, steps in RUNS:
            creates = what == "the first registration"
            cases = [(call, errno, when) for call in CALLS for errno in STATUSES
                     for when in range(1, 1 + count_for(program, args, seed, creates, call, top))]
            for call, errno, when in cases:
                folder = tempfile.mkdtemp(dir=top)
                store = os.path.join(folder, "cng", "store.db")
                if not creates:
                    os.mkdir(os.path.dirname(store))
                    shutil.copy(seed, store)
                before = state(store)
                inject = f"{call}:error={errno}:when={when}"
                done = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                       f"trace={call}", "-e", f"inject={inject}", program] + args,
                                      env=dict(os.environ, CNG_STORE=store), capture_output=True,
                                      text=True, timeout=60)
                after = state(store)
                along = store_reader.states_along(before, steps)
                problems = []
                lines = done.stderr.splitlines()
                if done.returncode == 0:
                    allowed = along[-1:]
                elif done.returncode != 1 or not lines or any(
                        not line.endswith(f" {STATUSES.get(errno)}") for line in lines) or \
                        lines[0].split()[0] not in CHANGES_BEFORE:
                    problems.append(f"exit status {done.returncode}, {lines}")
                    allowed = along
                else:
                    done_before = CHANGES_BEFORE[lines[0].split()[0]]
                    allowed = [along[done_before]]
                    if call in ("fsync", "fdatasync") and not (creates and done_before == 0):
                        allowed.append(along[done_before + 1])
                if after not in allowed:
                    problems.append(f"the store holds {after}, expected one of {allowed}")
                left = set(os.listdir(os.path.dirname(store))) - {"store.db", "store.db-lock"} \
                    if os.path.isdir(os.path.dirname(store)) else set()
                if left:
                    problems.append(f"left beside the store: {sorted(left)}")
                # A first registration that made nothing leaves nothing: not even its folder.
                if creates and after == {} and os.path.lexists(os.path.dirname(store)):
                    problems.append("the failed first registration left its folder")
                if problems:
                    failures += 1
                    print(f"FAIL {what}, {inject}: " + "; ".join(problems))
                else:
                    passed += 1
    return tally("injected faults", passed, failures)


def count_for(program, args, seed, creates, call, top):
    """How often a clean run of the case makes the call."""
    folder = tempfile.mkdtemp(dir=top)
    store = os.path.join(folder, "cng", "store.db")
    if not creates:
        os.mkdir(os.path.dirname(store))
        shutil.copy(seed, store)
    return count(program, args, dict(os.environ, CNG_STORE=store), call)


if __name__ == "__main__":
    sys.exit(main())
