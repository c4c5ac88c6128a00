#!/usr/bin/env python3
"""A listing held up between opening the store and looking at it, while changes replace the
store, making it larger or taking providers away: it lists the store as it opened it, whole,
exits 0 and writes nothing on standard error. An earlier build's store, whose WAL is read after
it, converted meanwhile by a change: the listing shows it as it was or as the change left it,
never without its WAL. strace delays the listing's stat and read calls (`delay_enter`), so each
case is the same every run.

  listing_during_change.py PROVCTL EARLIER_STORES
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

# LeakSanitizer cannot run under ptrace; a sanitized build still checks everything else there.
os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                     "detect_leaks=0"]))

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


def main():
    program, fixtures = os.path.abspath(sys.argv[1]), sys.argv[2]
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
    return verdict("listing during change", problems, f"{len(table)} cases")


if __name__ == "__main__":
    sys.exit(main())
