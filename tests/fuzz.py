#!/usr/bin/env python3
"""libFuzzer over the store and SQLite, seeded with real stores and hostile ones: first every
input it ever failed on (kept in the crashes folder), then fresh inputs for a bounded time. An
input that crashes, leaks, hangs or trips a sanitizer fails the test, printed so that it can be
kept beside the others.

  fuzz.py FUZZER PROVCTL CRASHES
  fuzz.py --skip REASON        where the build could not make the fuzzer: skipped (77), and why

PROVCTL_FUZZ_SECONDS gives the time, 60 by default.
"""
import base64
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import SKIPPED  # noqa: E402
from verdict import tally  # noqa: E402

SECONDS = int(os.environ.get("PROVCTL_FUZZ_SECONDS", "60"))
LIMITS = ["-timeout=10", "-rss_limit_mb=2048", "-malloc_limit_mb=2048"]
MEMORY = "/dev/shm"


def real_stores(provctl, folder):
    """Stores the tool made: one provider; several, in KEY_STORAGE, with names beyond ASCII and one
    of the most units a registry key's name may have."""
    made = []
    for kind, names in (("one", ["Contoso KSP"]),
                        ("several", ["Contoso KSP", "Fabrikam \u00e9", "\u03a3 KSP", "x" * 255])):
        store = os.path.join(folder, f"{kind}.db")
        env = dict(os.environ, CNG_STORE=store)
        for name in names:
            subprocess.run([provctl, "-register", name, f"{kind}.dll", "Alias"], env=env,
                           check=True, capture_output=True)
        os.remove(store + "-lock")
        made.append(store)
    return made


def hostile(store, folder):
    """The several-provider store changed as another program or an attacker would."""
    edits = {
        "view": "CREATE VIEW v AS SELECT name FROM provider",
        "trigger": "CREATE TRIGGER t AFTER INSERT ON provider BEGIN DELETE FROM provider; END",
        "extra_table": "CREATE TABLE extra (x)",
        "no_index": "DROP INDEX context_provider_order",
        "earlier_layout": "PRAGMA user_version = 2",
        "foreign_id": "PRAGMA application_id = 1",
        "wal_mode": "PRAGMA journal_mode = WAL",
    }
    made = []
    for kind, sql in edits.items():
        path = os.path.join(folder, f"{kind}.db")
        shutil.copyfile(store, path)
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA writable_schema = ON" if kind == "no_index" else "SELECT 1")
        db.execute(sql)
        db.close()
        for companion in ("-wal", "-shm"):
            if os.path.exists(path + companion):
                os.remove(path + companion)
        made.append(path)
    data = open(store, "rb").read()
    for kind, cut in (("half", data[:len(data) // 2]), ("header", data[:100])):
        path = os.path.join(folder, f"{kind}.db")
        open(path, "wb").write(cut)
        made.append(path)
    return made


def run(fuzzer, args, artifacts, scratch):
    """The fuzzer's exit status and log; its store's folder goes in scratch, which is removed
    with what a run that crashed left there."""
    done = subprocess.run([fuzzer, f"-artifact_prefix={artifacts}/", "-print_final_stats=1"] +
                          LIMITS + args, capture_output=True, text=True, errors="replace",
                          env=dict(os.environ, TMPDIR=scratch))
    return done.returncode, done.stderr


def shared_sqlite(fuzzer):
    """The shared SQLite the fuzzer loads, if it does: one without counters or sanitizers, which
    the fuzzer can neither be guided through nor see a fault in."""
    out = subprocess.run(["readelf", "-d", fuzzer], capture_output=True, text=True,
                         check=True).stdout
    found = re.search(r"\(NEEDED\).*\[(libsqlite3[^\]]*)\]", out)
    return found.group(1) if found else None


def main():
    if sys.argv[1] == "--skip":
        print(f"skipped: {sys.argv[2]}")
        return SKIPPED
    fuzzer, provctl, crashes = sys.argv[1:4]
    passed = failed = 0
    shared = shared_sqlite(fuzzer)
    if shared:
        failed += 1
        print(f"FAIL the fuzzer loads {shared}: SQLite is to be linked in, built for the fuzzer")
    else:
        passed += 1
    # Each input goes through several changes, each of which syncs the store it writes: on a
    # tmpfs that costs nothing, and the run's time goes to the code.
    memory = MEMORY if os.path.isdir(MEMORY) and os.access(MEMORY, os.W_OK | os.X_OK) else None
    with tempfile.TemporaryDirectory(prefix="fuzz-") as top, \
            tempfile.TemporaryDirectory(prefix="fuzz-store-", dir=memory) as scratch:
        corpus = os.path.join(top, "corpus")
        artifacts = os.path.join(top, "artifacts")
        seeds = os.path.join(top, "seeds")
        for folder in (corpus, artifacts, seeds):
            os.mkdir(folder)
        stores = real_stores(provctl, seeds)
        stores += hostile(stores[-1], seeds)
        kept = sorted(os.path.join(crashes, name) for name in os.listdir(crashes)
                      if not name.startswith("."))
        # Each input it ever failed on, run once.
        for path in kept:
            status, log = run(fuzzer, [path], artifacts, scratch)
            if status == 0:
                passed += 1
            else:
                failed += 1
                print(f"FAIL {os.path.basename(path)}, once a crash, fails again:\n{log[-3000:]}")
        for path in stores + kept:
            shutil.copy(path, corpus)
        status, log = run(fuzzer, [f"-max_total_time={SECONDS}", "-max_len=65536", corpus, seeds],
                          artifacts, scratch)
        runs = re.search(r"stat::number_of_executed_units: (\d+)", log)
        coverage = re.findall(r"cov: (\d+) ft: (\d+)", log)
        points = re.search(r"Loaded \d+ modules\s+\((\d+) inline 8-bit counters\)", log)
        print(f"{runs.group(1) if runs else '?'} inputs in {SECONDS} s from {len(stores)} seeds, "
              f"coverage {coverage[-1][0] if coverage else '?'} edges, "
              f"{coverage[-1][1] if coverage else '?'} features, of "
              f"{points.group(1) if points else '?'} instrumented points")
        if status == 0:
            passed += 1
        else:
            failed += 1
            print(f"FAIL the fuzzer, exit status {status}:\n{log[-4000:]}")
            for name in os.listdir(artifacts):
                data = open(os.path.join(artifacts, name), "rb").read()
                print(f"keep as tests/fuzz_crashes/{name} (base64):")
                print(base64.b64encode(data).decode())
    return tally("fuzz", passed, failed)


if __name__ == "__main__":
    sys.exit(main())
