#!/usr/bin/env python3
"""Many provctl processes at once on one store: writers registering and removing providers of
their own, readers listing all the while. Afterwards the store holds exactly what the successful
calls say; no call failed; every listing held whole names only.

Each change waits for the writers' lock for at most --busy-timeout milliseconds
(CNG_STORE_BUSY_TIMEOUT), far less than the default: a writer wedged holding it fails the others'
calls, rather than being waited out. The longest call is printed beside it.

  load.py PROVCTL [--writers 16] [--rounds 50] [--readers 4] [--busy-timeout 10000]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader  # noqa: E402
from verdict import verdict  # noqa: E402

NAME = re.compile(r"W\d\d-\d\d\d")


def name_of(writer, round_):
    return f"W{writer:02d}-{round_:03d}"


def kept(round_):
    # One provider in four stays registered; the others are removed again.
    return round_ % 4 == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--writers", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--readers", type=int, default=4)
    parser.add_argument("--busy-timeout", type=int, default=10000)
    options = parser.parse_args()
    # A run that neither waits for the lock nor works for this long is wedged elsewhere.
    run_timeout = options.busy_timeout / 1000 + 60

    lock = threading.Lock()
    counts = {"calls": 0, "failures": 0, "listings": 0, "torn names": 0, "longest": 0.0}
    problems = []
    writing = threading.Event()
    writing.set()

    with tempfile.TemporaryDirectory(prefix="load-") as folder:
        store = os.path.join(folder, "cng", "store.db")
        env = dict(os.environ, CNG_STORE=store, CNG_STORE_BUSY_TIMEOUT=str(options.busy_timeout))

        def run(args):
            start = time.monotonic()
            try:
                done = subprocess.run([options.program] + args, env=env, capture_output=True,
                                      stdin=subprocess.DEVNULL, timeout=run_timeout)
            except subprocess.TimeoutExpired:
                return None, "", f"no end within {run_timeout} s"
            with lock:
                counts["longest"] = max(counts["longest"], time.monotonic() - start)
            return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")

        def record(args, result, ok):
            with lock:
                counts["calls"] += 1
                if not ok:
                    counts["failures"] += 1
                    problems.append(f"{args}: {result}")

        def writer(w):
            for r in range(options.rounds):
                name = name_of(w, r)
                args = ["-register", name, f"C:\\ksp\\{name}.dll", f"alias {name}"]
                result = run(args)
                record(args, result, result == (0, "", ""))
                if not kept(r):
                    result = run(["-unregister", name])
                    record(["-unregister", name], result, result == (0, "", ""))

        def reader():
            while writing.is_set():
                result = run(["-enum"])
                record(["-enum"], result, result[0] == 0 and result[2] == "")
                torn = [line for line in result[1].split("\n")[:-1] if not NAME.fullmatch(line)]
                with lock:
                    counts["listings"] += 1
                    counts["torn names"] += len(torn) + (not result[1].endswith("\n")
                                                         and result[1] != "")

        readers = [threading.Thread(target=reader) for _ in range(options.readers)]
        writers = [threading.Thread(target=writer, args=(w,)) for w in range(options.writers)]
        for thread in readers + writers:
            thread.start()
        for thread in writers:
            thread.join()
        writing.clear()
        for thread in readers:
            thread.join()

        expected = {name_of(w, r) for w in range(options.writers) for r in range(options.rounds)
                    if kept(r)}
        listed = run(["-enum"])[1].split("\n")[:-1]
        registrations = store_reader.registrations(store)
        in_function = store_reader.key_storage(store)
        lost = expected - set(listed)
        stray = set(listed) - expected
        broken = [name for name in expected & set(registrations)
                  if not store_reader.whole(registrations[name], f"C:\\ksp\\{name}.dll",
                                            f"alias {name}")]
        function_wrong = sorted(in_function) != sorted(expected)
        integrity = store_reader.integrity(store)

    problems = [f"call failed: {problem}" for problem in problems[:10]]
    problems += [f"{what}: {sorted(names)[:10]}" for what, names in (
        ("lost", lost), ("stray", stray), ("broken", broken)) if names]
    if counts["torn names"]:
        problems.append(f"{counts['torn names']} torn names in the listings")
    if function_wrong:
        problems.append(f"KEY_STORAGE does not hold exactly the {len(expected)} providers kept: "
                        f"{len(in_function)} there")
    if integrity != "ok":
        problems.append(f"integrity check: {integrity}")
    if len(listed) != len(expected):
        problems.append(f"-enum lists {len(listed)} names, not the {len(expected)} kept")
    return verdict("load", problems, f"{options.writers} writer and {options.readers} reader "
                   f"processes at once, busy timeout {options.busy_timeout} ms, longest call "
                   f"{counts['longest'] * 1000:.0f} ms, {counts['calls']} calls, "
                   f"{counts['failures']} failures, "
                   f"{counts['listings']} listings, {counts['torn names']} torn names, {len(lost)} "
                   f"lost entries, {len(stray)} stray entries, {len(broken)} broken "
                   f"registrations, KEY_STORAGE {'wrong' if function_wrong else 'exact'}, "
                   f"integrity {integrity}")


if __name__ == "__main__":
    sys.exit(main())
