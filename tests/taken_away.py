#!/usr/bin/env python3
"""What a change relies on taken away from under it, as root, a clean-up script, another run or
another account may, and the writers' lock held in every way a process can hold it: no change runs
beside another, none that said it succeeded is lost, and none fails for it where it could go
through. A table of cases (CASES):

- A change that holds the lock, stopped by strace at the sync of its new store while the lock file
  is removed, or moved aside, and another change makes it anew and lands: it fails with
  STATUS_LOCK_NOT_GRANTED and puts nothing in place; the other's registration stays, and where
  the stopped one was a first change that made its lock, the other's lock stays too.
- A change that holds the lock, stopped at the sync of its new file while a file made by hand is
  renamed over that one: it fails with STATUS_LOCK_NOT_GRANTED, renames nothing and leaves the
  hand-made file.
- A change that made the lock file and whose fchmod of it fails (strace's fault injection) while
  another change holds that file: it leaves the file, and the other goes through.
- A change that waits on the lock when the lock file is removed and made again by another writer
  who holds the new one: once the first holder lets go, it waits on the new lock (as /proc/locks
  shows), not beside its holder, and goes through once that one lets go.
- Root's changes beside another account that keeps taking and dropping read locks and open file
  descriptions' locks through a descriptor kept from a moment the lock's mode let it: no change
  that exited 0 is lost, and every failure is STATUS_IO_TIMEOUT at the busy timeout.
- Changes of callers whose real and effective accounts differ (a setuid wrapper's), beside plain
  root's: none fails and none is lost (root only).
- A lock whose taker has ended while a sibling that shares its descriptors (CLONE_FILES) keeps it:
  a change fails with STATUS_IO_TIMEOUT at the busy timeout, and nothing is changed.
- A file system that cannot lock (ENOLCK injected), for a first change into folders it makes
  and for a change to a store with no lock beside it: STATUS_NOT_SUPPORTED, and nothing it made
  left behind.
- A kill at every system call of a change, of a first change and of one that finds the lock
  held: nothing is left beside the store but its lock and at most its new file, the store lists
  whole, and the next change goes through.
- A first change held by strace once it has walked into the folders of a missing store, while
  those folders are taken away (as a first change that fails takes away the folders it made): it
  walks to the store again, makes them anew and goes through.

A case that relies on timing checks that it took place as described, and is tried again where it
did not.

  taken_away.py PROVCTL
"""
import collections
import fcntl
import functools
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader  # noqa: E402
from constants import (NOBODY, NOBODY_ID, STATUS_IO_TIMEOUT, STATUS_LOCK_NOT_GRANTED,  # noqa: E402
                       STATUS_NOT_SUPPORTED, printed)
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


def blocked_on(lock):
    """Whether /proc/locks shows an open file description's write lock waiting on lock."""
    info = os.stat(lock)
    key = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    with open("/proc/locks") as locks:
        return any(line.split()[1:5] == ["->", "OFDLCK", "ADVISORY", "WRITE"] and
                   line.split()[6] == key for line in locks)


def start(program, store, args, prefix=()):
    return subprocess.Popen(list(prefix) + [program] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, CNG_STORE=store, CNG_STORE_BUSY_TIMEOUT="20000"))


def stopped(program, store, args, call, path, fault=""):
    """The change under strace, stopped by SIGSTOP at its first call of that kind on path, where
    the call then fails as fault says (":error=EPERM"); strace logs its calls on path."""
    trace = f"{store}.{args[1].split()[0]}.trace"
    run = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", trace, "-P", path, "-e",
         f"inject={call}:signal=SIGSTOP{fault}:when=1", program] + args,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, CNG_STORE=store, CNG_STORE_BUSY_TIMEOUT="20000"))
    run.trace = trace
    return run


def stopped_pid(strace, program):
    """The stopped program's process id, once SIGSTOP has stopped it (strace's own stops at each
    call look the same in /proc: its log tells them apart)."""
    def state():
        pid = traced(strace, program)
        try:
            stopped = open(strace.trace).read().rstrip().endswith("--- stopped by SIGSTOP ---")
            return pid if stopped and open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()[
                0] in "tT" else None
        except (OSError, TypeError):
            return None
    wait_for("the change stopped", lambda: state() is not None or strace.poll() is not None)
    return state()


def register(program, store, name):
    return subprocess.run([program, "-register", name, name + ".dll", name], capture_output=True,
                          text=True, env=dict(os.environ, CNG_STORE=store))


def moved_aside(lock):
    os.rename(lock, lock + ".old")


def moved_aside_and_made_by_hand(lock):
    """Replaced by hand, with no other change run: the held one must still see it."""
    moved_aside(lock)
    os.close(os.open(lock, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600))


def held_at_sync(program, store):
    """A registration stopped at the sync of its new file, and its pid; None where it was not
    stopped there, once it has ended."""
    held = stopped(program, store, ["-register", "Held KSP", "held.dll", "Held"], "fsync",
                   store + "-new")
    pid = stopped_pid(held, program)
    if pid is None:
        held.communicate(timeout=BOUND)
    return held, pid


def lock_goes_under_holder(take_away, first, program, store, lands=True):
    """The case where the stopped change's lock file is taken away, as take_away does, and,
    where lands, another change makes it anew; first: the stopped change is the store's first."""
    if not first:
        register(program, store, "Old KSP")
    held, pid = held_at_sync(program, store)
    if pid is None:
        return [f"the change was not stopped at its sync: exit {held.returncode}"]
    take_away(store + "-lock")
    other = register(program, store, "Other KSP") if lands else None
    made_anew = os.stat(store + "-lock")
    os.kill(pid, signal.SIGCONT)
    out, err = held.communicate(timeout=BOUND)
    problems = []
    want = [failed("BCryptRegisterProvider", printed(STATUS_LOCK_NOT_GRANTED))]
    if (held.returncode, err.splitlines()) != (1, want):
        problems.append(f"the change whose lock was taken: exit {held.returncode}, {err!r}")
    if other is not None and other.returncode != 0:
        problems.append(f"the other change: exit {other.returncode}, {other.stderr!r}")
    names = list(store_reader.registrations(store))
    wanted = ([] if first else ["Old KSP"]) + (["Other KSP"] if lands else [])
    if names != wanted:
        problems.append(f"the store holds {names}, not {wanted}")
    if os.path.exists(store + "-new"):
        problems.append("a -new file is left")
    try:
        kept = os.stat(store + "-lock")
    except FileNotFoundError:
        kept = None
    if kept is None or (kept.st_dev, kept.st_ino) != (made_anew.st_dev, made_anew.st_ino):
        problems.append("the other change's lock was taken away by the one that failed")
    return problems


def made_lock_not_closed_to_others(program, store):
    """A first change makes the lock and is stopped at its fchmod, which is to fail; a second
    takes that file's lock and is stopped at its sync. The first must leave the file the second
    holds, and the second go through."""
    first = stopped(program, store, ["-register", "First KSP", "first.dll", "First"], "fchmod",
                    store + "-lock", ":error=EPERM")
    first_pid = stopped_pid(first, program)
    second = stopped(program, store, ["-register", "Second KSP", "second.dll", "Second"],
                     "fsync", store + "-new")
    second_pid = stopped_pid(second, program)
    if first_pid is None or second_pid is None:
        for run in (first, second):
            run.kill()
            run.communicate()
        return [f"the changes were not stopped as planned: {first_pid}, {second_pid}"]
    # The first's fchmod fails once it goes on.
    os.kill(first_pid, signal.SIGCONT)
    out, first_err = first.communicate(timeout=BOUND)
    os.kill(second_pid, signal.SIGCONT)
    out, err = second.communicate(timeout=BOUND)
    problems = []
    if first.returncode == 0:
        problems.append(f"the change whose fchmod failed: exit {first.returncode}, "
                        f"{first_err!r}")
    if (second.returncode, err) != (0, ""):
        problems.append(f"the change that held the first one's lock: exit "
                        f"{second.returncode}, {err!r}")
    if not os.path.exists(store + "-lock"):
        problems.append("the lock the second change held was taken away")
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
        wait_for("wait on the lock made again", lambda: blocked_on(lock) or
                 waiter.poll() is not None)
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


# Another account's holder of the lock through a kept descriptor: it takes and drops read locks
# and open file descriptions' read locks at random until its standard input closes.
KEPT_DESCRIPTOR_HOLDER = """
import fcntl, os, random, struct, sys, threading, time
lock = os.open(sys.argv[1], os.O_RDONLY)
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
print("open", flush=True)
read_lock = struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0)
unlock = struct.pack("hhqqi4x", fcntl.F_UNLCK, os.SEEK_SET, 0, 0, 0)
while not done.is_set():
    command = random.choice([(fcntl.F_SETLKW, fcntl.F_SETLK), (38, 37)])  # F_OFD_SETLKW, -SETLK
    fcntl.fcntl(lock, command[0], read_lock)
    time.sleep(random.uniform(0, 0.002))
    fcntl.fcntl(lock, command[1], unlock)
    time.sleep(random.uniform(0, 0.002))
"""
WRITERS = 12
CHANGES = 40  # of each writer
BUSY_TIMEOUT_MS = 3000


def writers_beside(program, store, prefixes):
    """Each writer (one a prefix) registers CHANGES names of its own in turn: (name, exit status,
    standard error, seconds taken) of each run."""
    runs = []

    def write(number, prefix):
        for change in range(CHANGES):
            name = f"W{number} {change}"
            began = time.monotonic()
            done = subprocess.run(list(prefix) + [program, "-register", name, "w.dll", "W"],
                                  capture_output=True, text=True,
                                  env=dict(os.environ, CNG_STORE=store,
                                           CNG_STORE_BUSY_TIMEOUT=str(BUSY_TIMEOUT_MS)))
            runs.append((name, done.returncode, done.stderr, time.monotonic() - began))

    threads = [threading.Thread(target=write, args=(number, prefix))
               for number, prefix in enumerate(prefixes)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return runs


def lost_or_failed(store, runs, may_time_out):
    """What went wrong in the runs: a change that exited 0 and is not in the store, and a failure
    that is not STATUS_IO_TIMEOUT at the busy timeout (where may_time_out), or any failure."""
    problems = []
    names = set(store_reader.registrations(store))
    lost = [name for name, status, _, _ in runs if status == 0 and name not in names]
    if lost:
        problems.append(f"{len(lost)} of {len(runs)} changes exited 0 and are lost: {lost[:3]}")
    timed_out = [failed("BCryptRegisterProvider", printed(STATUS_IO_TIMEOUT))]
    wrong = [(name, status, err) for name, status, err, took in runs if status != 0 and not (
        may_time_out and err.splitlines() == timed_out and took >= BUSY_TIMEOUT_MS / 1000)]
    if wrong:
        problems.append(f"{len(wrong)} of {len(runs)} changes failed otherwise: {wrong[:3]}")
    return problems


def kept_descriptor_beside_writers(program, store):
    register(program, store, "Old KSP")
    lock = store + "-lock"
    # A mistake with modes, put right once the other account has opened the lock.
    os.chmod(lock, 0o644)
    holder = subprocess.Popen(account_of_another() + [sys.executable, "-c", KEPT_DESCRIPTOR_HOLDER,
                                                      lock],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline() != "open\n":
            return ["the other account could not open the lock"]
        os.chmod(lock, 0o600)
        runs = writers_beside(program, store, [()] * WRITERS)
    finally:
        holder.stdin.close()
        holder.wait(timeout=BOUND)
    return lost_or_failed(store, runs, True)


def account_of_another():
    return NOBODY if os.geteuid() == 0 else []


def real_and_effective_differ(program, store):
    """Callers as a setuid-root wrapper runs them, beside plain root."""
    register(program, store, "Old KSP")
    wrapped = ["setpriv", f"--ruid={NOBODY_ID}", "--"]
    runs = writers_beside(program, store, [wrapped, ()] * (WRITERS // 2))
    return lost_or_failed(store, runs, False)


# Takes a write lock of the process on the lock and ends, while a sibling that shares its
# descriptor table (CLONE_FILES), and with it the lock, lives on until its standard input closes.
ORPHANING_LOCKER = """
import ctypes, fcntl, os, platform, sys
libc = ctypes.CDLL(None, use_errno=True)
lock = os.open(sys.argv[1], os.O_RDWR)
clone = {"x86_64": 56, "aarch64": 220}[platform.machine()]
sibling = libc.syscall(clone, 0x400 | 17, 0, 0, 0, 0)  # CLONE_FILES | SIGCHLD, as fork does
if sibling == 0:
    os.read(0, 1)
    os._exit(0)
fcntl.lockf(lock, fcntl.LOCK_EX)
print(sibling, flush=True)
os._exit(0)
"""


def orphaned_lock(program, store):
    register(program, store, "Old KSP")
    lock = store + "-lock"
    before = open(store, "rb").read(), os.stat(lock)
    locker = subprocess.Popen([sys.executable, "-c", ORPHANING_LOCKER, lock],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    sibling = int(locker.stdout.readline())
    try:
        locker.wait(timeout=BOUND)
        with open(lock) as probe:
            held = fcntl.fcntl(probe, fcntl.F_GETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK,
                                                                 os.SEEK_SET, 0, 0, 0))
        if struct.unpack("hhqqi4x", held)[0] == fcntl.F_UNLCK:
            return None  # the lock went with its taker
        timeout = 500
        began = time.monotonic()
        done = subprocess.run([program, "-register", "New KSP", "new.dll", "New"],
                              capture_output=True, text=True, timeout=BOUND,
                              env=dict(os.environ, CNG_STORE=store,
                                       CNG_STORE_BUSY_TIMEOUT=str(timeout)))
        took = time.monotonic() - began
    except subprocess.TimeoutExpired:
        return [f"the change did not end within {BOUND} s"]
    finally:
        locker.stdin.close()
        os.kill(sibling, signal.SIGKILL)
    problems = []
    want = [failed("BCryptRegisterProvider", printed(STATUS_IO_TIMEOUT))]
    if (done.returncode, done.stderr.splitlines()) != (1, want) or took < timeout / 1000:
        problems.append(f"beside an orphaned lock: exit {done.returncode}, {done.stderr!r} after "
                        f"{took:.2f} s")
    after = open(store, "rb").read(), os.stat(lock)
    if before[0] != after[0] or (before[1].st_ino, before[1].st_mode) != (after[1].st_ino,
                                                                           after[1].st_mode):
        problems.append("the store or its lock changed")
    return problems


def read_lock_held(store):
    """A holder of a read lock on the lock, as a kept descriptor holds it: what ends it."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys\nlock = open(sys.argv[1])\n"
         "fcntl.lockf(lock, fcntl.LOCK_SH)\nprint('held', flush=True)\nsys.stdin.read()\n",
         store + "-lock"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    holder.stdout.readline()

    def end():
        holder.stdin.close()
        holder.wait(timeout=BOUND)
    return end


def alarm_blocked():
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])


def alarm_ignored():
    signal.signal(signal.SIGALRM, signal.SIG_IGN)


def alarm_blocked_and_pending():
    alarm_blocked()
    os.kill(os.getpid(), signal.SIGALRM)


def no_signal_queue():
    resource.setrlimit(resource.RLIMIT_SIGPENDING, (0, 0))


def held_up_as_run(setup, program, store):
    """A change that waits on a held lock, in a process that setup has left with SIGALRM blocked,
    ignored or pending, or with no room for a queued signal: STATUS_IO_TIMEOUT at the timeout."""
    register(program, store, "Old KSP")
    end = read_lock_held(store)
    timeout = 300
    began = time.monotonic()
    try:
        done = subprocess.run([program, "-register", "New KSP", "new.dll", "New"],
                              capture_output=True, text=True, timeout=BOUND, preexec_fn=setup,
                              env=dict(os.environ, CNG_STORE=store,
                                       CNG_STORE_BUSY_TIMEOUT=str(timeout)))
    except subprocess.TimeoutExpired:
        return [f"the change did not end within {BOUND} s"]
    finally:
        end()
    took = time.monotonic() - began
    want = [failed("BCryptRegisterProvider", printed(STATUS_IO_TIMEOUT))]
    if (done.returncode, done.stderr.splitlines()) != (1, want) or took < timeout / 1000:
        return [f"exit {done.returncode}, {done.stderr!r} after {took:.2f} s"]
    return []


def alarm_of_another(program, store):
    """A SIGALRM sent by another to a change that waits ends it as it ends any process that
    leaves SIGALRM as it is, not once the wait is over."""
    register(program, store, "Old KSP")
    end = read_lock_held(store)
    waiter = start(program, store, ["-register", "New KSP", "new.dll", "New"])
    try:
        wait_for("the change to wait on the lock",
                 lambda: blocked_on(store + "-lock") or waiter.poll() is not None)
        sent = time.monotonic()
        os.kill(waiter.pid, signal.SIGALRM)
        out, err = waiter.communicate(timeout=BOUND)
        took = time.monotonic() - sent
    finally:
        waiter.kill()
        end()
    # The busy timeout is 20 s: an end at once is the signal's.
    if waiter.returncode != -signal.SIGALRM or took > 10:
        return [f"exit {waiter.returncode}, {err!r} {took:.2f} s after the signal"]
    return []


def draft_replaced_under_holder(program, store):
    """A change stopped at the sync of its new file, which is replaced by a file of someone
    else's: it fails with STATUS_LOCK_NOT_GRANTED, renames nothing and leaves that file."""
    register(program, store, "Old KSP")
    before = open(store, "rb").read()
    held, pid = held_at_sync(program, store)
    if pid is None:
        return [f"the change was not stopped at its sync: exit {held.returncode}"]
    hand_made = store + "-hand"
    with open(hand_made, "wb") as made:
        made.write(b"made by hand")
    os.rename(hand_made, store + "-new")
    os.kill(pid, signal.SIGCONT)
    out, err = held.communicate(timeout=BOUND)
    problems = []
    want = [failed("BCryptRegisterProvider", printed(STATUS_LOCK_NOT_GRANTED))]
    if (held.returncode, err.splitlines()) != (1, want):
        problems.append(f"the change whose new file was replaced: exit {held.returncode}, "
                        f"{err!r}")
    if open(store, "rb").read() != before:
        problems.append("the store changed")
    try:
        left = open(store + "-new", "rb").read()
    except FileNotFoundError:
        left = None
    if left != b"made by hand":
        problems.append(f"the file put in place of the new one is {left!r}")
    return problems


def unlockable_file_system(program, store):
    """A file system that cannot lock (ENOLCK, as NFS without its lock daemon answers), for a
    first change into folders it makes and for a change to a store with no lock beside it:
    STATUS_NOT_SUPPORTED, and nothing left that the change made."""
    folder = os.path.dirname(store)
    register(program, store, "Old KSP")
    os.remove(store + "-lock")
    before = open(store, "rb").read()
    first = os.path.join(folder, "made", "inner", "store.db")
    problems = []
    for path in (first, store):
        done = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-P", path + "-lock",
                               "-e", "inject=fcntl:error=ENOLCK:when=1", program, "-register",
                               "New KSP", "new.dll", "New"], capture_output=True, text=True,
                              timeout=BOUND, env=dict(os.environ, CNG_STORE=path))
        want = [failed("BCryptRegisterProvider", printed(STATUS_NOT_SUPPORTED))]
        if (done.returncode, done.stderr.splitlines()) != (1, want):
            problems.append(f"{path}: exit {done.returncode}, {done.stderr!r}")
    if sorted(os.listdir(folder)) != ["store.db"]:
        problems.append(f"left: {sorted(os.listdir(folder))}")
    if open(store, "rb").read() != before:
        problems.append("the store changed")
    return problems


def folder_made_again_before_each_timeout(program, store):
    """A holder of the lock that, some way into each wait of a change on it, takes the store's
    folder away and makes it again, with the store and a lock it holds, before it lets go of the
    old lock: the change walks to the store again each time, and still fails with
    STATUS_IO_TIMEOUT within one busy timeout of its start, not one for each walk."""
    inner = os.path.join(os.path.dirname(store), "inner")
    os.mkdir(inner)
    store = os.path.join(inner, "store.db")
    register(program, store, "Old KSP")
    image = open(store, "rb").read()
    lock = open(store + "-lock", "a")
    fcntl.lockf(lock, fcntl.LOCK_EX)
    timeout = 1000
    began = time.monotonic()
    waiter = subprocess.Popen([program, "-register", "New KSP", "new.dll", "New"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, CNG_STORE=store,
                                       CNG_STORE_BUSY_TIMEOUT=str(timeout)))
    walks = 0
    try:
        while walks < 12:
            wait_for("the change to wait on the lock",
                     lambda: blocked_on(store + "-lock") or waiter.poll() is not None)
            # The attack is timed: the folder goes well into this walk's wait, and well before a
            # timeout of its own would end it.
            time.sleep(0.7 * timeout / 1000)
            if waiter.poll() is not None:
                break
            shutil.rmtree(inner)
            os.mkdir(inner)
            with open(store, "wb") as made:
                made.write(image)
            held = open(store + "-lock", "a")
            os.chmod(store + "-lock", 0o600)
            fcntl.lockf(held, fcntl.LOCK_EX)
            lock.close()
            lock = held
            walks += 1
        out, err = waiter.communicate(timeout=BOUND)
        took = time.monotonic() - began
    finally:
        waiter.kill()
        lock.close()
    if walks == 0:
        return None  # ended before its folder went
    want = [failed("BCryptRegisterProvider", printed(STATUS_IO_TIMEOUT))]
    if (waiter.returncode, err.splitlines()) != (1, want) or took > 1.9 * timeout / 1000:
        return [f"after {walks} walks: exit {waiter.returncode}, {err!r} after {took:.2f} s"]
    return []


# What a kill is tried beside: (what, whether the store and its lock are there, whether a read
# lock holds the lock up, the busy timeout).
KILLED = [("a change", True, False, "20000"), ("a first change", False, False, "20000"),
          ("a change that finds the lock held", True, True, "100")]
CALL = re.compile(r"^([a-z_0-9]+)\(")


def kill_at_every_call(program, store):
    folder = os.path.dirname(store)
    problems = []
    for what, there, held_up, timeout in KILLED:
        fixture = os.path.join(folder, "fixture")
        os.mkdir(fixture)
        if there:
            register(program, os.path.join(fixture, "store.db"), "Old KSP")
        env = dict(os.environ, CNG_STORE_BUSY_TIMEOUT=timeout)
        args = ["-register", "New KSP", "new.dll", "New"]

        def laid_down(at):
            shutil.copytree(fixture, at)
            store = os.path.join(at, "store.db")
            return store, read_lock_held(store) if held_up else (lambda: None)

        store, end = laid_down(os.path.join(folder, "traced"))
        trace = os.path.join(folder, "trace")
        try:
            subprocess.run(["strace", "-qq", "-o", trace, program] + args, capture_output=True,
                           env=dict(env, CNG_STORE=store), timeout=BOUND)
        except subprocess.TimeoutExpired:
            problems.append(f"{what}: no end within {BOUND} s")
            continue
        finally:
            end()
        shutil.rmtree(os.path.dirname(store))
        calls = [m.group(1) for m in map(CALL.match, open(trace).read().splitlines()) if m]
        # From the first call that walks to the store: before it, a kill leaves nothing at all.
        first = next((at for at, line in enumerate(open(trace).read().splitlines())
                      if line.startswith('openat(AT_FDCWD, "/",')), 0)
        seen = collections.Counter(calls[:first])
        for number, call in enumerate(calls[first:], first):
            seen[call] += 1
            store, end = laid_down(os.path.join(folder, str(number)))
            subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e",
                            f"inject={call}:signal=SIGKILL:when={seen[call]}", program] + args,
                           capture_output=True, env=dict(env, CNG_STORE=store))
            end()
            left = sorted(set(os.listdir(os.path.dirname(store))) -
                          {"store.db", "store.db-lock", "store.db-new"})
            listing = subprocess.run([program, "-enum"], capture_output=True, text=True,
                                     env=dict(os.environ, CNG_STORE=store))
            then = register(program, store, "Next KSP")
            where = f"{what}, killed at {call} #{seen[call]}"
            if left:
                problems.append(f"{where}: {left} left beside the store")
            if listing.returncode != 0 or listing.stderr:
                problems.append(f"{where}: -enum {listing.returncode}, {listing.stderr!r}")
            if then.returncode != 0 or os.path.exists(store + "-new"):
                problems.append(f"{where}: the next change: {then.returncode}, {then.stderr!r}")
            shutil.rmtree(os.path.dirname(store))
        print(f"{what}: killed at each of its {len(calls) - first} calls from its walk on")
        shutil.rmtree(fixture)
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


# The cases: (name, what runs it with the tool and a store's path in a folder of its own, whether
# it needs root).
CASES = [
    ("the lock removed under its holder",
     functools.partial(lock_goes_under_holder, os.remove, False), False),
    ("the lock moved aside under its holder",
     functools.partial(lock_goes_under_holder, moved_aside, False), False),
    ("the lock moved aside and made anew by hand under its holder",
     functools.partial(lock_goes_under_holder, moved_aside_and_made_by_hand, False, lands=False),
     False),
    ("the lock removed under a first change that made it",
     functools.partial(lock_goes_under_holder, os.remove, True), False),
    ("a lock made whose fchmod fails, held by another", made_lock_not_closed_to_others, False),
    ("the lock made again while a change waits", waiter_finds_lock_made_again, False),
    ("changes beside a kept descriptor's read locks", kept_descriptor_beside_writers, False),
    ("changes of callers whose real and effective accounts differ", real_and_effective_differ,
     True),
    ("a lock kept by a sibling of its ended taker", orphaned_lock, False),
    ("a wait with SIGALRM blocked", functools.partial(held_up_as_run, alarm_blocked), False),
    ("a wait with SIGALRM ignored", functools.partial(held_up_as_run, alarm_ignored), False),
    ("a wait with SIGALRM blocked and pending",
     functools.partial(held_up_as_run, alarm_blocked_and_pending), False),
    ("a wait with no room for a queued signal",
     functools.partial(held_up_as_run, no_signal_queue), False),
    ("a SIGALRM of another's while a change waits", alarm_of_another, False),
    ("the new file replaced under its holder", draft_replaced_under_holder, False),
    ("a file system that cannot lock", unlockable_file_system, False),
    ("the folder made again before each timeout of a waiting change",
     folder_made_again_before_each_timeout, False),
    ("a kill at every system call", kill_at_every_call, False),
    ("the folders taken away under a first change", folders_go_under_first_change, False),
]


def main():
    program = os.path.abspath(sys.argv[1])
    passed = failures = 0
    for name, case, needs_root in CASES:
        if needs_root and os.geteuid() != 0:
            print(f"skipped: {name}: only root may run a caller of two accounts")
            continue
        problems = None
        for _ in range(TRIES):
            with tempfile.TemporaryDirectory(prefix="lock-taken-") as folder:
                os.chmod(folder, 0o755)
                problems = case(program, os.path.join(folder, "store.db"))
            if problems is not None:
                break
        if problems is None:
            problems = [f"could not take place in {TRIES} tries"]
        for problem in problems:
            print(f"FAIL {name}: {problem}")
        passed += not problems
        failures += bool(problems)
    return tally("taken away", passed, failures)


if __name__ == "__main__":
    sys.exit(main())
