#!/usr/bin/env python3
"""Runs held up by strace while others go on, each at the call it is named by: what the call
works on (strace's path filter) and what it is. strace stops the run with SIGSTOP once that
call has returned, and the run stays stopped until the test sends it SIGCONT, so that the
others land while it is held, however loaded the machine. Each case checks that the held run
was still stopped there when the others had landed, or is a failure.

A listing held once it has read the header of the store it opened, while changes replace the
store, making it larger or taking providers away: it lists the store as it opened it, whole,
exits 0 and writes nothing on standard error.

A change that gives up waiting for the writers' lock it made, while another holds it, and one
that fails and takes its lock file away while another waits for it, or while another is about to
open it: the change that holds the lock and every one after are all kept.

  held_up_runs.py PROVCTL
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sanitizers import without_leak_check  # noqa: E402
from verdict import verdict  # noqa: E402

without_leak_check()

# The bound on every wait for a run to be held, to wait or to end: only a wedged run reaches it.
WAIT_S = 120
STOPPED = "--- stopped by SIGSTOP ---"
# The writers' lock is an open file description's lock: a change tries F_OFD_SETLK first, which
# fails while another holds it, and then waits in F_OFD_SETLKW.
WAITING = re.compile(r"^fcntl\(\d+, F_OFD_SETLK, .*= -1 (EAGAIN|EACCES)", re.M)
TAKEN = r"^fcntl\(\d+, F_OFD_SETLKW?, .* = 0$"


def started(trace, program, args, env, paths, traced, stop_at=None):
    """The program under strace, which logs the calls traced that work on one of paths; with
    stop_at, the run is stopped once the first of those calls has returned."""
    command = ["strace", "-qq", "-o", trace, "-e", "trace=" + ",".join(traced)]
    for path in paths:
        command += ["-P", path]
    if stop_at:
        command += ["-e", f"inject={stop_at}:signal=SIGSTOP:when=1"]
    return {"strace": subprocess.Popen(command + [program] + args, env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE),
            "trace": trace, "program": os.path.realpath(program), "args": args}


def text(run):
    try:
        return open(run["trace"]).read()
    except FileNotFoundError:
        return ""


def tracee(run):
    """The traced program's process id, or None before strace has started it. strace forks
    children of its own to try the kernel's ptrace first: the one that runs the program is the
    one that is wanted."""
    pid = run["strace"].pid
    if "pid" not in run:
        try:
            children = open(f"/proc/{pid}/task/{pid}/children").read().split()
        except FileNotFoundError:
            children = []
        for child in children:
            try:
                if os.readlink(f"/proc/{child}/exe") == run["program"]:
                    run["pid"] = int(child)
            except OSError:
                pass  # gone, or not yet the program
    return run.get("pid")


def signalled(run, number):
    """The signal sent to the traced program, where it has not ended yet."""
    if tracee(run) is not None and run["strace"].poll() is None:
        try:
            os.kill(tracee(run), number)
        except ProcessLookupError:
            pass


def held(run):
    """Whether the run is stopped where strace stopped it, and has done nothing since."""
    pid = tracee(run)
    if pid is None or not text(run).rstrip().endswith(STOPPED):
        return False
    try:
        state = open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()[0]
    except FileNotFoundError:
        return False
    return state in ("t", "T")


def wait_until(test):
    deadline = time.monotonic() + WAIT_S
    while not test():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def held_after(run, call):
    """Waits until the run is held; whether it is, just after a call that matches call."""
    if not wait_until(lambda: held(run) or run["strace"].poll() is not None):
        return False
    lines = text(run).rstrip().splitlines()
    return held(run) and len(lines) >= 3 and re.search(call, lines[-3]) is not None


def waits_or_ends(run):
    """Waits until the run waits for the writers' lock or ends; whether it waits."""
    wait_until(lambda: WAITING.search(text(run)) or run["strace"].poll() is not None)
    return WAITING.search(text(run)) is not None and run["strace"].poll() is None


def release(run):
    signalled(run, signal.SIGCONT)


def ended(run):
    """(exit status, standard output, standard error) of the run."""
    out, err = run["strace"].communicate(timeout=WAIT_S)
    return run["strace"].returncode, out, err


def stop_all(runs):
    """Ends what a case that went wrong left running, the held program first: strace would leave
    it stopped."""
    for run in runs:
        if run["strace"].poll() is None:
            signalled(run, signal.SIGKILL)
            run["strace"].kill()
            run["strace"].communicate()


def listed(program, env):
    done = subprocess.run([program, "-enum"], env=env, capture_output=True)
    return done.stdout


def own_store(program, folder):
    """A store of this build with twenty providers: (its path, its environment)."""
    store = os.path.join(folder, "cng", "store.db")
    env = dict(os.environ, CNG_STORE=store)
    for i in range(20):
        subprocess.run([program, "-register", f"Old KSP {i}", "o.dll" * 200, "O"], env=env,
                       check=True, capture_output=True)
    return store, env


LISTING_CASES = [
    ("the store grows", [["-register", f"Grown KSP {i}", "g.dll" * 200, "G"] for i in range(20)]),
    ("providers are taken away", [["-unregister", f"Old KSP {i}"] for i in range(20)]),
]


def listing_held_up(program, what, changes):
    """A listing held once it has read the store's header; the changes made meanwhile."""
    with tempfile.TemporaryDirectory(prefix="listing-") as folder:
        store, env = own_store(program, folder)
        before = listed(program, env)
        listing = started(os.path.join(folder, "listing"), program, ["-enum"], env, [store],
                          ["pread64", "read", "preadv", "readv", "preadv2"], "pread64")
        try:
            if not held_after(listing, r"^pread64\(.*, 0\) = \d+$"):
                return [f"{what}: the listing was not held once it read the store's header: "
                        f"{text(listing)[-300:]!r}"]
            problems = []
            for change in changes:
                done = subprocess.run([program] + change, env=env, capture_output=True)
                if done.returncode != 0:
                    problems.append(f"{what}: {change} ended with {done.returncode}")
            after = listed(program, env)
            if not held(listing):
                problems.append(f"{what}: the listing went on before the changes had landed")
            release(listing)
            status, out, err = ended(listing)
        finally:
            stop_all([listing])
        if after == before:
            problems.append(f"{what}: the changes changed nothing")
        if status != 0 or err or out != before:
            problems.append(f"{what}: the held-up listing exited {status}, {err!r}, listing "
                            f"{out.decode('latin-1').splitlines()[:3]}...")
        return problems


def writers_store(program, folder):
    """A store of one provider whose writers' lock file is gone, as a failed first change leaves
    it: (the store's environment, the lock file, the new store a change writes)."""
    store = os.path.join(folder, "cng", "store.db")
    env = dict(os.environ, CNG_STORE=store, CNG_STORE_BUSY_TIMEOUT=str(WAIT_S * 1000))
    subprocess.run([program, "-register", "Old KSP", "old.dll", "Old"], env=env, check=True)
    os.remove(store + "-lock")
    return env, store + "-lock", store + "-new"


def writer(folder, name, program, args, env, lock, draft):
    """A change held once it has written its new store, before it puts it in place: it holds the
    writers' lock, and has read the store as it was then. Its waits for the lock are logged."""
    return started(os.path.join(folder, name), program, args, env, [draft, lock],
                   ["fcntl", "write"], "write")


def third_writer(folder, program, env, lock, runs):
    """A third change, whose waits for the writers' lock are logged; whether it waits for the
    held one rather than going through beside it."""
    third = started(os.path.join(folder, "third"), program,
                    ["-register", "Third KSP", "third.dll", "Third"], env, [lock], ["fcntl"])
    runs.append(third)
    return waits_or_ends(third)


def outcome(program, env, runs, expected):
    """Each run's end and the store's listing against what was expected of them."""
    problems = []
    for run, (status, err) in zip(runs, expected):
        done, _, said = ended(run)
        if done != status or (err is not None and err.encode() not in said):
            problems.append(f"{run['args']} ended with {done}, {said!r}")
    names = sorted(listed(program, env).decode().splitlines())
    wanted = sorted(["Old KSP", "Second KSP"] + ["Third KSP"] * (len(runs) > 2))
    if names != wanted:
        problems.append(f"the store lists {names}")
    return problems


def writer_that_gives_up(program):
    """A first writer makes the lock file and is held before it takes the lock; a second opens
    that file, takes the lock and is held before its rename; the first gives up. A third must
    wait for the second, and the second's change must not undo the third's."""
    with tempfile.TemporaryDirectory(prefix="writers-") as folder:
        env, lock, draft = writers_store(program, folder)
        runs = []
        try:
            first = started(os.path.join(folder, "first"), program,
                            ["-register", "First KSP", "first.dll", "First"],
                            dict(env, CNG_STORE_BUSY_TIMEOUT="0"),
                            [os.path.basename(lock), lock], ["openat"], "openat")
            runs.append(first)
            made = held_after(first, r"O_CREAT\|O_EXCL.*\) = \d+$")
            second = writer(folder, "second", program,
                            ["-register", "Second KSP", "second.dll", "Second"], env, lock, draft)
            runs.append(second)
            holds = held_after(second, r"^write\(")
            if not (made and holds):
                return [f"the writers were not held as planned: made and held {made}, second "
                        f"held {holds}"]
            release(first)
            first_done = wait_until(lambda: first["strace"].poll() is not None)
            waits = third_writer(folder, program, env, lock, runs)
            problems = []
            if not (first_done and waits and held(second)):
                problems.append(f"the second was not held while the first gave up and the third "
                                f"waited: first ended {first_done}, third waited {waits}")
            release(second)
            return problems + outcome(program, env, runs,
                                      [(1, "-1073741643"), (0, None), (0, None)])
        finally:
            stop_all(runs)


def first_holding_lock(folder, program, env, lock, runs):
    """A first writer that makes the lock file, takes it, and is held there: it removes nothing,
    so it fails and takes its lock file away once let go. The run, and whether it is held."""
    first = started(os.path.join(folder, "first"), program, ["-unregister", "Missing KSP"], env,
                    [lock], ["fcntl"], "fcntl")
    runs.append(first)
    return first, held_after(first, TAKEN)


def writer_whose_lock_is_taken_away(program):
    """A first writer makes the lock file, takes it, and is held; a second waits for it. The
    first fails and takes its lock file away: the second must take the one that is named now,
    not the one it waited on, so that a third, which finds no lock file, waits for it."""
    with tempfile.TemporaryDirectory(prefix="writers-") as folder:
        env, lock, draft = writers_store(program, folder)
        runs = []
        try:
            first, taken = first_holding_lock(folder, program, env, lock, runs)
            second = writer(folder, "second", program,
                            ["-register", "Second KSP", "second.dll", "Second"], env, lock, draft)
            runs.append(second)
            waits = waits_or_ends(second)
            if not (taken and waits):
                return [f"the writers were not held as planned: first held {taken}, second "
                        f"waited {waits}"]
            problems = []
            if not held(first):
                problems.append("the first went on before the second waited for it")
            release(first)
            holds = held_after(second, r"^write\(")
            third_waits = third_writer(folder, program, env, lock, runs)
            if not (holds and third_waits and held(second)):
                problems.append(f"the second was not held while the third waited: second held "
                                f"{holds}, third waited {third_waits}")
            release(second)
            return problems + outcome(program, env, runs, [(3, None), (0, None), (0, None)])
        finally:
            stop_all(runs)


def writer_whose_lock_goes_as_it_opens_it(program):
    """A first writer makes the lock file, takes it and is held; a second finds the file there
    and is held before it opens it. The first fails and takes the file away: the second must
    make it anew and go through, not fail."""
    with tempfile.TemporaryDirectory(prefix="writers-") as folder:
        env, lock, _ = writers_store(program, folder)
        runs = []
        try:
            first, taken = first_holding_lock(folder, program, env, lock, runs)
            # The first call that names the lock file tries to make it, and finds it there.
            second = started(os.path.join(folder, "second"), program,
                             ["-register", "Second KSP", "second.dll", "Second"], env,
                             [os.path.basename(lock), lock], ["openat"], "openat")
            runs.append(second)
            found = held_after(second, r"O_CREAT\|O_EXCL.*EEXIST")
            if not (taken and found):
                return [f"the writers were not held as planned: first held {taken}, second held "
                        f"where it found the lock file {found}"]
            release(first)
            problems = []
            if not (wait_until(lambda: first["strace"].poll() is not None) and held(second)):
                problems.append("the second was not held until the first had ended")
            release(second)
            return problems + outcome(program, env, runs, [(3, None), (0, None)])
        finally:
            stop_all(runs)


def main():
    program = os.path.abspath(sys.argv[1])
    problems = [problem for what, changes in LISTING_CASES
                for problem in listing_held_up(program, what, changes)]
    problems += (writer_that_gives_up(program) + writer_whose_lock_is_taken_away(program) +
                 writer_whose_lock_goes_as_it_opens_it(program))
    return verdict("held-up runs", problems, f"{len(LISTING_CASES) + 3} cases")


if __name__ == "__main__":
    sys.exit(main())
