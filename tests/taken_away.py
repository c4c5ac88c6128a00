#!/usr/bin/env python3
"""What a change relies on taken away from under it, as root, a clean-up script or another run
may: no change runs beside another, none that said it succeeded is lost, and none fails for it
where it could go through.

- A change that holds the lock, held by strace at the sync of its new store while the lock file
  is removed and another change runs through: it fails with STATUS_LOCK_NOT_GRANTED and puts
  nothing in place; the other's registration stays.
- A change that waits on the lock when the lock file is removed and made again by another writer
  who holds the new one: once the first holder lets go, it waits on the new lock, not beside its
  holder, and goes through once that one lets go.
- A lock held by a read lock, which no change takes: a change that finds it so makes a new lock and
  exchanges it for that one, held by strace first while the read lock goes and another change
  takes the lock and is held at its rename, past its last look at the lock. The exchange must
  wait for it, or the two would be inside at once: both go through, each registration kept.
- A first change held by strace once it has walked into the folders of a missing store, while
  those folders are taken away (as a first change that fails takes away the folders it made): it
  walks to the store again, makes them anew and goes through.

Each case checks that it took place as described (the held change still running when the other
landed, the waiting one seen waiting on each lock), and is tried again where it did not.

  taken_away.py PROVCTL
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader  # noqa: E402
from constants import STATUS_LOCK_NOT_GRANTED, printed  # noqa: E402
from sanitizers import without_leak_check  # noqa: E402
from scenario_table import failed  # noqa: E402
from verdict import tally  # noqa: E402

without_leak_check()

TRIES = 3
BOUND = 30  # seconds any wait may take


def wait_for(what, condition):
    deadline = time.monotonic() + BOUND
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"no {what} within {BOUND} s")
        time.sleep(0.002)


def traced(strace, program):
    """The process strace runs program in, where it has started it."""
    try:
        children = open(f"/proc/{strace.pid}/task/{strace.pid}/children").read().split()
    except FileNotFoundError:
        return None
    for child in children:
        try:
            if os.readlink(f"/proc/{child}/exe") == os.path.realpath(program):
                return int(child)
        except OSError:
            pass  # gone, or not yet the program
    return None


def opened(process, path, pid=None):
    """Whether the process (or pid) has path open, as the file now at that name (not one taken
    away)."""
    folder = f"/proc/{pid or process.pid}/fd"
    try:
        links = [os.readlink(os.path.join(folder, fd)) for fd in os.listdir(folder)]
    except OSError:
        return False
    return path in links


def start(program, store, args, prefix=()):
    return subprocess.Popen(list(prefix) + [program] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, CNG_STORE=store, CNG_STORE_BUSY_TIMEOUT="20000"))


def holder_loses_lock(program, store):
    """None where it could not take place, else the problems found."""
    subprocess.run([program, "-register", "Old KSP", "old.dll", "Old"], check=True,
                   env=dict(os.environ, CNG_STORE=store))
    # The change's first sync is its new store's, just before it looks at its lock and renames.
    held = start(program, store, ["-register", "Held KSP", "held.dll", "Held"],
                 ["strace", "-f", "-qq", "-o", "/dev/null",
                  "-e", "inject=fsync:delay_enter=3000000:when=1"])
    wait_for("new store of the held change", lambda: os.path.exists(store + "-new"))
    os.remove(store + "-lock")
    other = subprocess.run([program, "-register", "Other KSP", "other.dll", "Other"],
                           capture_output=True, text=True, env=dict(os.environ, CNG_STORE=store))
    if held.poll() is not None:
        held.communicate()
        return None  # the held change was through before the other landed
    out, err = held.communicate(timeout=BOUND)
    problems = []
    want = [failed("BCryptRegisterProvider", printed(STATUS_LOCK_NOT_GRANTED))]
    if (held.returncode, err.splitlines()) != (1, want):
        problems.append(f"the change whose lock was taken: exit {held.returncode}, {err!r}")
    if other.returncode != 0:
        problems.append(f"the other change: exit {other.returncode}, {other.stderr!r}")
    names = list(store_reader.registrations(store))
    if names != ["Old KSP", "Other KSP"]:
        problems.append(f"the store holds {names}, not Old KSP and Other KSP alone")
    if os.path.exists(store + "-new"):
        problems.append("a -new file is left")
    return problems


def waiter_finds_lock_made_again(program, store):
    lock = store + "-lock"
    subprocess.run([program, "-register", "Old KSP", "old.dll", "Old"], check=True,
                   env=dict(os.environ, CNG_STORE=store))
    first = open(lock, "a")
    fcntl.lockf(first, fcntl.LOCK_EX)
    waiter = start(program, store, ["-register", "Waiting KSP", "waiting.dll", "Waiting"])
    try:
        wait_for("wait on the first lock", lambda: opened(waiter, lock))
        os.remove(lock)
        # Made as a change makes it: 0600 from the start, never changed after.
        second = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        fcntl.lockf(second, fcntl.LOCK_EX)
        first.close()
        # Let go of the first, it must find the second and wait there.
        wait_for("wait on the lock made again", lambda: opened(waiter, lock) or
                 waiter.poll() is not None)
        time.sleep(0.2)
        problems = []
        if waiter.poll() is not None:
            problems.append(f"the waiting change ran beside the new lock's holder: exit "
                            f"{waiter.returncode}, {waiter.stderr.read()!r}")
        os.close(second)
        out, err = waiter.communicate(timeout=BOUND)
        if not problems and (waiter.returncode, err) != (0, ""):
            problems.append(f"the waiting change, once free: exit {waiter.returncode}, {err!r}")
        if not problems and "Waiting KSP" not in store_reader.registrations(store):
            problems.append("the waiting change's registration is not in the store")
        return problems
    finally:
        waiter.kill()


def exchange_waits_for_change_inside(program, store):
    """None where it could not take place, else the problems found."""
    subprocess.run([program, "-register", "Old KSP", "old.dll", "Old"], check=True,
                   env=dict(os.environ, CNG_STORE=store))
    lock, spare, draft = store + "-lock", store + "-lock-new", store + "-new"
    reader = open(lock)
    fcntl.lockf(reader, fcntl.LOCK_SH)
    watched = []
    for path in (spare, draft):
        watched += ["-P", os.path.basename(path), "-P", path]
    # Held where it makes the new lock, and at the sync of its new store.
    exchanger = start(program, store, ["-register", "First KSP", "first.dll", "First"],
                      ["strace", "-f", "-qq", "-o", "/dev/null"] + watched +
                      ["-e", "inject=openat:delay_enter=2000000:when=1",
                       "-e", "inject=fsync:delay_enter=2000000:when=1"])
    wait_for("exchanger at the lock", lambda: opened(exchanger, lock, traced(exchanger, program)))
    time.sleep(0.3)
    reader.close()
    inside = start(program, store, ["-register", "Second KSP", "second.dll", "Second"],
                   ["strace", "-f", "-qq", "-o", "/dev/null",
                    "-e", "inject=renameat:delay_enter=3000000:when=1"])
    out, err = inside.communicate(timeout=BOUND)
    if inside.returncode != 0:
        exchanger.communicate(timeout=BOUND)
        return None  # the exchange came before it looked at its lock
    out, first_err = exchanger.communicate(timeout=BOUND)
    problems = []
    if (exchanger.returncode, first_err) != (0, ""):
        problems.append(f"the exchanging change: exit {exchanger.returncode}, {first_err!r}")
    names = sorted(store_reader.registrations(store))
    if names != ["First KSP", "Old KSP", "Second KSP"]:
        problems.append(f"the store holds {names}: a change that exited 0 is lost")
    return problems


def folders_go_under_first_change(program, store):
    """None where it could not take place, else the problems found."""
    folder = os.path.dirname(store)
    inner = os.path.join(folder, "cng", "inner")
    os.makedirs(inner)
    store = os.path.join(inner, "store.db")
    # A missing store's folder is asked whether anything may be made there: its first such call.
    first = start(program, store, ["-register", "First KSP", "first.dll", "First"],
                  ["strace", "-f", "-qq", "-o", "/dev/null",
                   "-e", "inject=faccessat2:delay_exit=1500000:when=1"])
    wait_for("walk into the store's folder",
             lambda: opened(first, inner, traced(first, program)) or first.poll() is not None)
    shutil.rmtree(os.path.join(folder, "cng"))
    if first.poll() is not None:
        first.communicate()
        return None  # through before its folders went
    out, err = first.communicate(timeout=BOUND)
    problems = []
    if (first.returncode, err) != (0, ""):
        problems.append(f"the change whose folders went: exit {first.returncode}, {err!r}")
    elif list(store_reader.registrations(store)) != ["First KSP"]:
        problems.append(f"the store made again holds {list(store_reader.registrations(store))}")
    return problems


def main():
    program = os.path.abspath(sys.argv[1])
    passed = failures = 0
    for case in (holder_loses_lock, waiter_finds_lock_made_again,
                 exchange_waits_for_change_inside, folders_go_under_first_change):
        problems = None
        for _ in range(TRIES):
            with tempfile.TemporaryDirectory(prefix="lock-taken-") as folder:
                problems = case(program, os.path.join(folder, "store.db"))
            if problems is not None:
                break
        if problems is None:
            problems = [f"could not take place in {TRIES} tries"]
        for problem in problems:
            print(f"FAIL {case.__name__}: {problem}")
        passed += not problems
        failures += bool(problems)
    return tally("taken away", passed, failures)


if __name__ == "__main__":
    sys.exit(main())
