#!/usr/bin/env python3
"""An earlier build's store is listed as SQLite itself recovers it: the frozen stores of the
earlier builds, with their WAL or hot journal as they were left and as power cuts and torn writes
leave them (frames or records cut short, checksums that fail, salts of another checkpoint, a
journal written without syncs), each listed by provctl and by SQLite on a copy of its own. The
two must list the same providers, or both find the store damaged.

  earlier_store_recovery.py PROVCTL EARLIER_STORES
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import STATUS_FILE_CORRUPT_ERROR, printed  # noqa: E402
from scenario_table import failed  # noqa: E402
from verdict import verdict  # noqa: E402

STORE = "configuration.db"
WAL_HEADER = 32
JOURNAL_SECTOR = 512


def big_endian(data, at):
    return int.from_bytes(data[at:at + 4], "big")


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


def wal_frames(wal):
    """Where each frame of the WAL starts."""
    frame = 24 + big_endian(wal, 8)
    return list(range(WAL_HEADER, len(wal) - frame + 1, frame))


def with_record_beyond(journal):
    """The journal with a record first for a page beyond the store's length before, its checksum
    failing: SQLite skips such a record before it reads the checksum, and plays the rest."""
    record = 8 + big_endian(journal, 24)
    beyond = (big_endian(journal, 16) + 5).to_bytes(4, "big") + bytes(record - 4)
    count = (big_endian(journal, 8) + 1).to_bytes(4, "big")
    return (journal[:8] + count + journal[12:JOURNAL_SECTOR] + beyond +
            journal[JOURNAL_SECTOR:])


def journal_records(journal):
    """Where each record of the journal's first segment starts."""
    record = 8 + big_endian(journal, 24)
    return list(range(JOURNAL_SECTOR, len(journal) - record + 1, record))


# What -enum gives on a store it finds damaged.
DAMAGED = ([], (failed("BCryptEnumRegisteredProviders", printed(STATUS_FILE_CORRUPT_ERROR)) +
                "\n").encode())
# (what, fixture, companion, how its bytes are changed[, what -enum must give where it is not
# what SQLite gives])
CASES = [
    ("a WAL as it was left", "layout1-wal", "-wal", lambda wal: wal),
    ("a WAL cut in its last frame", "layout1-wal", "-wal", lambda wal: wal[:-100]),
    ("a WAL whose last frame is of another checkpoint", "layout1-wal", "-wal",
     lambda wal: flipped(wal, wal_frames(wal)[-1] + 8)),
    ("a WAL with a torn page in its middle", "layout1-wal", "-wal",
     lambda wal: flipped(wal, wal_frames(wal)[len(wal_frames(wal)) // 2] + 24 + 1000)),
    ("a WAL whose header's checksum fails", "layout1-wal", "-wal",
     lambda wal: flipped(wal, 24)),
    ("a WAL of its header alone", "layout1-wal", "-wal", lambda wal: wal[:WAL_HEADER]),
    ("a hot journal as it was left", "layout2-cut", "-journal", lambda journal: journal),
    ("a hot journal written without syncs", "layout2-cut", "-journal",
     lambda journal: journal[:8] + b"\xff\xff\xff\xff" + journal[12:]),
    # Page 1 is journaled last, as the commit begins. Records without it cannot be told from
    # another store's, which SQLite would put back all the same.
    ("a hot journal cut before its last record", "layout2-cut", "-journal",
     lambda journal: journal[:journal_records(journal)[-1]], DAMAGED),
    ("a hot journal whose records are not yet counted", "layout2-cut", "-journal",
     lambda journal: journal[:8] + bytes(4) + journal[12:]),
    ("a hot journal whose last record's checksum fails", "layout2-cut", "-journal",
     lambda journal: flipped(journal, journal_records(journal)[-1] + 4 + 100)),
    ("a hot journal with a record beyond the store's length before", "layout2-cut", "-journal",
     with_record_beyond),
    ("a journal whose header is zeroed", "layout2-cut", "-journal",
     lambda journal: bytes(28) + journal[28:]),
    # The layout-2 build's first change of a WAL store switched it out of WAL mode through a
    # journal, and was killed before it removed that journal.
    ("a switch out of WAL mode cut before its journal was gone", "layout1-wal-switch-cut",
     "-journal", lambda journal: journal),
]


def lay_down(fixtures, fixture, companion, change, top):
    folder = tempfile.mkdtemp(dir=top)
    for name in os.listdir(os.path.join(fixtures, fixture)):
        shutil.copyfile(os.path.join(fixtures, fixture, name), os.path.join(folder, name))
    path = os.path.join(folder, STORE + companion)
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(change(data))
    return os.path.join(folder, STORE)


def listed_by_sqlite(store):
    """What -enum must give, as SQLite lists the providers recovering the store in place (it is
    a copy): the names, or, where SQLite finds it damaged, STATUS_FILE_CORRUPT_ERROR."""
    db = sqlite3.connect(store)
    try:
        return ([bytes(name).decode("utf-32-le")
                 for (name,) in db.execute("SELECT name FROM provider ORDER BY id")], b"")
    except sqlite3.DatabaseError:
        return DAMAGED
    finally:
        db.close()


def main():
    program, fixtures = os.path.abspath(sys.argv[1]), sys.argv[2]
    problems = []
    with tempfile.TemporaryDirectory(prefix="recovery-") as top:
        for what, fixture, companion, change, *instead in CASES:
            expected = instead[0] if instead else listed_by_sqlite(
                lay_down(fixtures, fixture, companion, change, top))
            store = lay_down(fixtures, fixture, companion, change, top)
            done = subprocess.run([program, "-enum"], env=dict(os.environ, CNG_STORE=store),
                                  capture_output=True, timeout=60)
            got = (done.stdout.decode("latin-1").splitlines(), done.stderr)
            if done.returncode != 0 or got != expected:
                problems.append(f"{what}: -enum gave {got} ({done.returncode}), SQLite "
                                f"{expected}")
    return verdict("earlier store recovery", problems, f"{len(CASES)} cases")


if __name__ == "__main__":
    sys.exit(main())
