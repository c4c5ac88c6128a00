#!/usr/bin/env python3
"""An earlier build's store, as that build left it, killed at every system call of its first
change, the one that converts it: after each kill, a listing by the caller and, run as root, by
an account that may only read it, exits 0 with nothing on standard error and lists the store as
it was before the change or after it; the next change goes through, and leaves nothing beside
the store but its lock: no WAL, index or journal of the earlier form.

  earlier_store_kills.py PROVCTL EARLIER_STORES
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import NOBODY  # noqa: E402
from sanitizers import without_leak_check  # noqa: E402
from verdict import verdict  # noqa: E402

without_leak_check()

STORE = "configuration.db"
# (fixture, the provider its first change takes away)
FIXTURES = [("layout1-wal", "Litware"), ("layout2", "Fabrikam"), ("layout2-cut", "Fabrikam"),
            ("layout1-wal-switch-cut", "Litware")]
BOUND = 20  # seconds any one command may take; a hang fails the point
CALL = re.compile(r"^(?:\d+ +)?([a-z_0-9]+)\(", re.M)


def run(program, args, store, prefix=()):
    done = subprocess.run(list(prefix) + [program] + args, env=dict(os.environ, CNG_STORE=store),
                          capture_output=True, timeout=BOUND, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode("latin-1").splitlines(), done.stderr


def lay_down(fixtures, fixture, top):
    """A fresh copy of the fixture in a folder of its own that every account may read."""
    folder = tempfile.mkdtemp(dir=top)
    os.chmod(folder, 0o755)
    for name in os.listdir(os.path.join(fixtures, fixture)):
        path = os.path.join(folder, name)
        shutil.copyfile(os.path.join(fixtures, fixture, name), path)
        os.chmod(path, 0o644)
    return folder


def kill_points(program, change, store, top):
    """Every system call of the change, as (name, its count among calls of that name)."""
    trace = os.path.join(top, "trace")
    subprocess.run(["strace", "-f", "-qq", "-o", trace, program] + change,
                   env=dict(os.environ, CNG_STORE=store), capture_output=True, check=True)
    seen = {}
    points = []
    # The run's own execve is strace's, before anything can be injected.
    for name in CALL.findall(open(trace).read())[1:]:
        seen[name] = seen.get(name, 0) + 1
        points.append((name, seen[name]))
    return points


def main():
    program, fixtures = os.path.abspath(sys.argv[1]), sys.argv[2]
    readers = [()] + ([NOBODY] if os.geteuid() == 0 else [])
    problems = []
    points_tried = 0
    with tempfile.TemporaryDirectory(prefix="earlier-kills-") as top:
        os.chmod(top, 0o755)
        for fixture, gone in FIXTURES:
            folder = lay_down(fixtures, fixture, top)
            store = os.path.join(folder, STORE)
            status, before, stderr = run(program, ["-enum"], store)
            if status != 0 or stderr or gone not in before:
                problems.append(f"{fixture}: listed as {before}, {status}, {stderr!r}")
                continue
            after = [name for name in before if name != gone]
            change = ["-unregister", gone]
            for name, count in kill_points(program, change, store, top):
                points_tried += 1
                where = f"{fixture}, killed at {name} #{count}"
                folder = lay_down(fixtures, fixture, top)
                store = os.path.join(folder, STORE)
                inject = f"inject={name}:signal=KILL:when={count}"
                killed = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e",
                                         f"trace={name}", "-e", inject, program] + change,
                                        env=dict(os.environ, CNG_STORE=store),
                                        capture_output=True, timeout=BOUND)
                if killed.returncode != -9:
                    # The run took another way than the traced one: this point was not reached.
                    problems.append(f"{where}: not reached, the run ended with "
                                    f"{killed.returncode}")
                for prefix in readers:
                    status, listed, stderr = run(program, ["-enum"], store, prefix)
                    if status != 0 or stderr or listed not in (before, after):
                        who = "another account" if prefix else "the caller"
                        problems.append(f"{where}: listed by {who} as {listed}, exit status "
                                        f"{status}, {stderr!r}")
                status, _, stderr = run(program, ["-register", "Next KSP", "next.dll", "Next"],
                                        store)
                listed = run(program, ["-enum"], store)[1]
                if status != 0 or stderr or "Next KSP" not in listed:
                    problems.append(f"{where}: the next change ended with {status}, {stderr!r}, "
                                    f"listing {listed}")
                # What a conversion cut short after its rename left is gone by now too.
                left = set(os.listdir(folder)) - {STORE, STORE + "-lock"}
                if left:
                    problems.append(f"{where}: left {sorted(left)} beside the store")
                shutil.rmtree(folder)
                if len(problems) > 20:
                    break
    return verdict("earlier store kills", problems,
                   f"{points_tried} kill points in the first changes of {len(FIXTURES)} stores")


if __name__ == "__main__":
    sys.exit(main())
