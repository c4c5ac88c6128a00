#!/usr/bin/env python3
"""Runs held up by strace at a chosen system call (`delay_enter`) while others go on, so that
each case is the same every run.

A listing held up between opening the store and looking at it, while changes replace the store,
making it larger or taking providers away: it lists the store as it opened it, whole, exits 0 and
writes nothing on standard error. An earlier build's store, whose WAL is read after it, converted
meanwhile by a change: the listing shows it as it was or as the change left it, never without
its WAL.

A change that gives up waiting for the writers' lock it made, while another holds it, and one
that fails and takes its lock file away while another waits for it, or while another is about to
open it: the change that holds the lock and every one after are all kept.

  held_up_runs.py PROVCTL EARLIER_STORES
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sanitizers import without_leak_check  # noqa: E402
from verdict import verdict  # noqa: E402

without_leak_check()

DELAY_US = 400000
OPENED = re.compile(r'^(?:\d+ +)?openat\([^"]*"[^"]*\.db", .*\) = \d+', re.M)

def own_store(program, folder):
    """A store of this build with twenty providers."""
    store = os.path.join(folder, "cng", "store.db")
    for i in range(20):
        subprocess.run([program, "-register", f"Old KSP {i}", "o.dll" * 200, "O"],
                       env=dict(os.environ, CNG_STORE=store), check=True, capture_output=True)
    return store


def earlier_store(fixtures):
    """An earlier build's store in WAL mode, its every provider in the WAL: what lies beside it
    is read after the store itself, and its conversion takes that away."""
    def make(program, folder):
        for name in os.listdir(os.path.join(fixtures, "layout1-wal")):
            shutil.copyfile(os.path.join(fixtures, "layout1-wal", name),
                            os.path.join(folder, name))
            os.chmod(os.path.join(folder, name), 0o644)  # whatever the umask
        return os.path.join(folder, "configuration.db")
    return make


def cases(fixtures):
    """(what, the store it is made on, the changes made while the listing waits, whether the
    listing may show the store as the changes left it): the store it opened is the one it lists,
    unless that was converted under it, where it reads the new one."""
    return [
        ("the store grows", own_store,
         [["-register", f"Grown KSP {i}", "g.dll" * 200, "G"] for i in range(20)], False),
        ("providers are taken away", own_store,
         [["-unregister", f"Old KSP {i}"] for i in range(20)], False),
        ("an earlier build's store is converted", earlier_store(fixtures),
         [["-register", "New KSP", "new.dll", "New"]], True),
    ]


def opened(trace):
    """Whether the traced listing has opened the store."""
    try:
        text = open(trace).read()
    except FileNotFoundError:
        return False
    return OPENED.search(text) is not None


def wait_for(trace, pattern):
    """Waits until strace has written a line that matches pattern; whether it did in time."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if re.search(pattern, open(trace).read(), re.M):
                return True
        except FileNotFoundError:
            pass
        time.sleep(0.005)
    return False


def held_up(trace, call, delay_us, program, args, env, at="enter", when=1):
    """The program started under strace, its when-th call of call held up for delay_us as it is
    entered, or once it is done."""
    return subprocess.Popen(
        ["strace", "-f", "-qq", "-o", trace, "-e", f"trace=openat,flock,renameat,{call}",
         "-e", f"inject={call}:delay_{at}={delay_us}:when={when}", program] + args,
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def listings_held_up(program, fixtures):
    problems = []
    table = cases(fixtures)
    for what, make, changes, may_be_after in table:
        with tempfile.TemporaryDirectory(prefix="listing-") as folder:
            store = make(program, folder)
            env = dict(os.environ, CNG_STORE=store)
            before = subprocess.run([program, "-enum"], env=env, capture_output=True).stdout
            # Every look at the file waits, the first of them just after it is opened; the
            # changes begin once strace has seen it opened.
            trace = os.path.join(folder, "trace")
            listing = subprocess.Popen(
                ["strace", "-f", "-qq", "-o", trace, "-e", "trace=openat,newfstatat,fstat,pread64",
                 "-e", f"inject=newfstatat,fstat,pread64:delay_enter={DELAY_US}", program, "-enum"],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 30
            while not opened(trace) and time.monotonic() < deadline:
                time.sleep(0.005)
            if not opened(trace):
                problems.append(f"{what}: the listing never opened the store")
            for change in changes:
                done = subprocess.run([program] + change, env=env, capture_output=True)
                if done.returncode != 0:
                    problems.append(f"{what}: {change} ended with {done.returncode}")
            after = subprocess.run([program, "-enum"], env=env, capture_output=True).stdout
            out, err = listing.communicate(timeout=60)
            if after == before:
                problems.append(f"{what}: the changes changed nothing")
            if listing.returncode != 0 or err or out not in ([before, after] if may_be_after
                                                             else [before]):
                problems.append(f"{what}: the held-up listing exited {listing.returncode}, "
                                f"{err!r}, listing {out.decode('latin-1').splitlines()[:3]}...")
    return problems


def writer_that_gives_up(program):
    """A first writer makes the lock file and is held up before it takes the lock; a second
    opens that file, takes the lock and is held up before its rename; the first gives up. A third
    must wait for the second, and the second's change must not undo the third's."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="writers-") as folder:
        store = os.path.join(folder, "cng", "store.db")
        env = dict(os.environ, CNG_STORE=store, CNG_STORE_BUSY_TIMEOUT="5000")
        subprocess.run([program, "-register", "Old KSP", "old.dll", "Old"], env=env, check=True)
        os.remove(store + "-lock")  # as a failed first change or an earlier build leaves it
        first = held_up(os.path.join(folder, "first"), "flock", 800000, program,
                        ["-register", "First KSP", "first.dll", "First"],
                        dict(env, CNG_STORE_BUSY_TIMEOUT="0"))
        made = wait_for(os.path.join(folder, "first"), r"store\.db-lock.*O_EXCL.* = \d+$")
        second = held_up(os.path.join(folder, "second"), "renameat", 1500000, program,
                         ["-register", "Second KSP", "second.dll", "Second"], env)
        holds = wait_for(os.path.join(folder, "second"), r"^(\d+ +)?flock\(.* = 0$")
        if not (made and holds):
            return [f"the writers were not held up as planned: {made}, {holds}"]
        _, err = first.communicate(timeout=60)
        third = subprocess.run([program, "-register", "Third KSP", "third.dll", "Third"],
                               env=env, capture_output=True, timeout=60)
        second.communicate(timeout=60)
        listed = subprocess.run([program, "-enum"], env=env, capture_output=True).stdout
        if first.returncode != 1 or b"-1073741643" not in err:
            problems.append(f"the first writer ended with {first.returncode}, {err!r}")
        if third.returncode != 0 or second.returncode != 0:
            problems.append(f"the others ended with {second.returncode}, {third.returncode}")
        if listed.decode().splitlines() != ["Old KSP", "Second KSP", "Third KSP"]:
            problems.append(f"the store lists {listed.decode().splitlines()}")
    return problems


def lock_maker_held_up(program, folder):
    """A store of one provider whose lock file is gone, and a first writer that makes that file
    anew, takes it, is held up holding it, and then fails: (the store's environment, that writer,
    whether it made the file in time)."""
    store = os.path.join(folder, "cng", "store.db")
    env = dict(os.environ, CNG_STORE=store, CNG_STORE_BUSY_TIMEOUT="5000")
    subprocess.run([program, "-register", "Old KSP", "old.dll", "Old"], env=env, check=True)
    os.remove(store + "-lock")
    first = held_up(os.path.join(folder, "first"), "flock", 800000, program,
                    ["-unregister", "Missing KSP"], env, at="exit")
    # Made, so taken a moment later: its flock is held up only once it has succeeded.
    taken = wait_for(os.path.join(folder, "first"), r"store\.db-lock.*O_EXCL.* = \d+$")
    return env, first, taken


def writer_whose_lock_is_taken_away(program):
    """A first writer makes the lock file, takes it, and is held up; a second waits for it. The
    first fails and takes its lock file away: the second must take the one that is named now,
    not the one it waited on, so that a third, which finds no lock file, waits for it."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="writers-") as folder:
        env, first, taken = lock_maker_held_up(program, folder)
        second = held_up(os.path.join(folder, "second"), "renameat", 1500000, program,
                         ["-register", "Second KSP", "second.dll", "Second"], env)
        waits = wait_for(os.path.join(folder, "second"), r"^(\d+ +)?flock\(.*EAGAIN")
        if not (taken and waits):
            return [f"the writers were not held up as planned: {taken}, {waits}"]
        first.communicate(timeout=60)
        holds = wait_for(os.path.join(folder, "second"), r"^(\d+ +)?flock\(.* = 0$")
        third = subprocess.run([program, "-register", "Third KSP", "third.dll", "Third"],
                               env=env, capture_output=True, timeout=60)
        second.communicate(timeout=60)
        listed = subprocess.run([program, "-enum"], env=env, capture_output=True).stdout
        if not holds or first.returncode != 3 or second.returncode or third.returncode:
            problems.append(f"the writers ended with {first.returncode}, {second.returncode}, "
                            f"{third.returncode}")
        if listed.decode().splitlines() != ["Old KSP", "Second KSP", "Third KSP"]:
            problems.append(f"the store lists {listed.decode().splitlines()}")
    return problems


def writer_whose_lock_goes_as_it_opens_it(program):
    """A first writer makes the lock file, takes it and is held up; a second finds the file there
    and is held up before it opens it. The first fails and takes the file away: the second must
    make it anew and go through, not fail."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="writers-") as folder:
        args = ["-register", "Second KSP", "second.dll", "Second"]
        # Which of the second's openat calls opens the lock file it found: counted on a run alike,
        # on a store of its own as deep.
        twin = dict(os.environ, CNG_STORE=os.path.join(folder, "twin", "store.db"))
        subprocess.run([program, "-register", "Old KSP", "old.dll", "Old"], env=twin, check=True)
        counted = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/stdout", "-e", "trace=openat",
                                  program] + args, env=twin, capture_output=True, text=True)
        opens = [line for line in counted.stdout.splitlines() if "openat(" in line]
        found = [i for i, line in enumerate(opens, 1)
                 if "store.db-lock" in line and "O_CREAT" not in line]
        env, first, taken = lock_maker_held_up(program, folder)
        if not (found and taken):
            return [f"the writers were not held up as planned: {found}, {taken}"]
        second = held_up(os.path.join(folder, "second"), "openat", 1500000, program, args, env,
                         when=found[0])
        first.communicate(timeout=60)
        _, err = second.communicate(timeout=60)
        listed = subprocess.run([program, "-enum"], env=env, capture_output=True).stdout
        if first.returncode != 3 or second.returncode != 0:
            problems.append(f"the writers ended with {first.returncode}, {second.returncode}: "
                            f"{err!r}")
        if listed.decode().splitlines() != ["Old KSP", "Second KSP"]:
            problems.append(f"the store lists {listed.decode().splitlines()}")
    return problems


def main():
    program, fixtures = os.path.abspath(sys.argv[1]), sys.argv[2]
    problems = (listings_held_up(program, fixtures) + writer_that_gives_up(program) +
                writer_whose_lock_is_taken_away(program) +
                writer_whose_lock_goes_as_it_opens_it(program))
    return verdict("held-up runs", problems, f"{len(cases(fixtures)) + 3} cases")


if __name__ == "__main__":
    sys.exit(main())
