#!/usr/bin/env python3
"""Root's changes through a link another account owns, while that link is flipped between a
folder of that account and a folder only root may write: every change is refused with
STATUS_INVALID_OWNER before anything is made, and nothing (no folder, no store, no writers' lock,
no new file) ever appears in either folder or beside the link, as the kernel's own reports of
each name made there tell. Run as root, with the link in a folder of root's, in a sticky folder
all may write and in the other account's own folder; the link flipped by that account where it
may write there, by root on its behalf where it may not.

  link_race.py PROVCTL
"""
import ctypes
import os
import shutil
import signal
import select
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import (NOBODY, NOBODY_ID, SKIPPED, STATUS_INVALID_OWNER,  # noqa: E402
                       printed)
from scenario_table import failed  # noqa: E402

RUNS = 300  # changes tried in each case
REFUSED = ([], [failed("BCryptRegisterProvider", printed(STATUS_INVALID_OWNER))], 1)

IN_MOVED_TO = 0x80
IN_CREATE = 0x100
IN_Q_OVERFLOW = 0x4000

# Flips the link at argv[1] between the folders argv[2] and argv[3] by renaming a fresh link over
# it, so that it is there at every moment; with argv[4], the fresh link is given to that account.
# On SIGTERM, prints how many flips it made.
FLIPPER = """
import os, signal, sys
link, targets, owner = sys.argv[1], sys.argv[2:4], sys.argv[4:]
flips = 0
stopping = []
signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
print("flipping", flush=True)
while not stopping:
    fresh = link + ".fresh"
    os.symlink(targets[flips % 2], fresh)
    if owner:
        os.lchown(fresh, int(owner[0]), int(owner[0]))
    os.rename(fresh, link)
    flips += 1
print(flips, flush=True)
"""


def watch(folders):
    """An inotify descriptor that hears of every name made in or moved into each folder."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    names = {}
    for folder in folders:
        wd = libc.inotify_add_watch(fd, folder.encode(), IN_CREATE | IN_MOVED_TO)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch", folder)
        names[wd] = folder
    return fd, names


def heard(fd, names, ignored):
    """Every name the kernel has reported made in a watched folder since last asked, as paths,
    but the ignored ones."""
    made = []
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return made
        at = 0
        while at < len(data):
            wd, mask, _, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
            at += 16 + length
            if mask & IN_Q_OVERFLOW:
                made.append("(more than the kernel kept a report of)")
            elif os.path.join(names[wd], name) not in ignored:
                made.append(os.path.join(names[wd], name))


def listen(fd, names, ignored, made, stop):
    """Collects what heard() tells into made until stop is set, reading as the reports come so
    that the flipper's own never fill the kernel's queue."""
    while True:
        ready = select.select([fd], [], [], 0.05)[0]
        if ready:
            made.extend(heard(fd, names, ignored))
        elif stop.is_set():
            return


def owned_folder(path, uid, mode):
    os.mkdir(path)
    os.chown(path, uid, uid)
    os.chmod(path, mode)
    return path


def roots_folder(top):
    """A folder of root's, no one else may write: the link in it is only given to the other
    account, which can neither change nor move it."""
    return owned_folder(os.path.join(top, "roots"), 0, 0o755), False


def sticky_folder(top):
    return owned_folder(os.path.join(top, "sticky"), 0, 0o1777), True


def their_folder(top):
    return owned_folder(os.path.join(top, "their-links"), NOBODY_ID, 0o755), True


# (where the link lies: makes the folder in top, and tells whether the other account may flip it
# itself; what the change names below the link)
CASES = [
    ("in a folder of root's", roots_folder, "store.db"),
    ("in a folder of root's", roots_folder, "cng/store.db"),
    ("in a sticky folder all may write", sticky_folder, "store.db"),
    ("in a sticky folder all may write", sticky_folder, "cng/store.db"),
    ("in the other account's own folder", their_folder, "store.db"),
    ("in the other account's own folder", their_folder, "cng/store.db"),
]


def race(program, top, where, below):
    """Runs one case in a fresh folder of top; returns its problems."""
    link_folder, flipped_by_them = where(top)
    theirs = owned_folder(os.path.join(top, "theirs"), NOBODY_ID, 0o755)
    root_only = owned_folder(os.path.join(top, "root-only"), 0, 0o700)
    link = os.path.join(link_folder, "lnk")
    os.symlink(theirs, link)
    os.lchown(link, NOBODY_ID, NOBODY_ID)
    # The link's own folder too: there only the flipper's two names may come and go.
    fd, names = watch([theirs, root_only, link_folder])
    made = []
    stop = threading.Event()
    listener = threading.Thread(target=listen,
                                args=(fd, names, {link, link + ".fresh"}, made, stop))
    listener.start()
    flipper = subprocess.Popen(
        (NOBODY if flipped_by_them else []) + [sys.executable, "-c", FLIPPER, link, theirs,
                                               root_only] + ([] if flipped_by_them
                                                             else [str(NOBODY_ID)]),
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    problems = []
    try:
        flipper.stdout.readline()
        env = dict(os.environ, CNG_STORE=os.path.join(link, below))
        answers = {}
        for _ in range(RUNS):
            done = subprocess.run([program, "-register", "New KSP", "new.dll", "New"], env=env,
                                  capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
            got = (done.stdout.decode("latin-1").splitlines(),
                   done.stderr.decode("latin-1").splitlines(), done.returncode)
            answers[repr(got)] = answers.get(repr(got), 0) + 1
    finally:
        flipper.send_signal(signal.SIGTERM)
        flips = int(flipper.communicate(timeout=20)[0].strip() or 0)
        stop.set()
        listener.join()
        os.close(fd)
    for got, count in answers.items():
        if got != repr(REFUSED):
            problems.append(f"{count} of {RUNS} changes gave {got}, not {REFUSED}")
    if flips < 2:
        problems.append(f"the link was flipped {flips} times: no race was run")
    if made:
        problems.append(f"made while the link flipped: {sorted(set(made))[:10]}")
    left = [os.path.join(f, n) for f in (theirs, root_only, link_folder) for n in os.listdir(f)
            if os.path.join(f, n) not in (link, link + ".fresh")]
    if left:
        problems.append(f"left behind: {left}")
    print(f"{RUNS} changes, the link flipped {flips} times")
    return problems


def main():
    if os.geteuid() != 0:
        print("skipped: only root can give a link to another account and run as it")
        return SKIPPED
    failures = passed = 0
    with tempfile.TemporaryDirectory(prefix="link-race-") as top:
        os.chmod(top, 0o755)
        program = os.path.join(top, "provctl")
        shutil.copy(sys.argv[1], program)
        for n, (kind, where, below) in enumerate(CASES):
            case_top = os.path.join(top, str(n))
            os.mkdir(case_top)
            problems = race(program, case_top, where, below)
            for problem in problems:
                print(f"FAIL link {kind}, change of {below}: {problem}")
            failures += 1 if problems else 0
            passed += 0 if problems else 1
    print(f"link race: {passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
