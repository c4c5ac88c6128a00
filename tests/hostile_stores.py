#!/usr/bin/env python3
"""The real provctl on stores that are broken, foreign, out of reach or not files at all: each
command gives one clear status line and its exit status within a time bound, never crashes, and
leaves the store, and every file beside it, byte for byte as it was.

  hostile_stores.py PROVCTL MACHINE_STORE

MACHINE_STORE is the store the tool uses where CNG_STORE names none. The one row that reaches it
mounts its case's folder over the folder above it, in a mount namespace of its own: the machine's
own is never touched.

CASES below is the whole test, a dict a case (ROW names every key and its default). Each case is
made in a fresh folder from the fixture (made once, by make_fixture); its steps run there, one
after the other, as one account; after each step the answer must be the one given and every file
in the folder as it was, but those the row says the steps may change.
"""
import collections
import ctypes
import functools
import os
import pwd
import shutil
import socket
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import *  # noqa: E402,F401,F403
from scenario_table import NO_PROVIDER, RIGHTS, failed  # noqa: E402

CORRUPT = printed(STATUS_FILE_CORRUPT_ERROR)
IS_A_DIRECTORY = printed(STATUS_FILE_IS_A_DIRECTORY)
NOT_A_FILE = printed(STATUS_OBJECT_TYPE_MISMATCH)
LINK_TO_NOTHING = printed(STATUS_OBJECT_NAME_NOT_FOUND)
TIMED_OUT = printed(STATUS_IO_TIMEOUT)
WRITE_PROTECTED = printed(STATUS_MEDIA_WRITE_PROTECTED)
ACCESS_DENIED = printed(STATUS_ACCESS_DENIED)
NOT_FOUND = printed(STATUS_NOT_FOUND)
INVALID = printed(STATUS_INVALID_PARAMETER)
NAME_INVALID = printed(STATUS_OBJECT_NAME_INVALID)
UNSAFE_FOLDER = printed(STATUS_INVALID_OWNER)
TOO_LONG = printed(STATUS_NAME_TOO_LONG)
REVISION = printed(STATUS_REVISION_MISMATCH)
NOT_A_FOLDER = printed(STATUS_NOT_A_DIRECTORY)
ENDLESS_LINKS = printed(STATUS_REPARSE_POINT_NOT_RESOLVED)
SHARED = printed(STATUS_SHARING_VIOLATION)
FILE_TOO_LARGE = printed(STATUS_FILE_TOO_LARGE)
NO_MEMORY = printed(STATUS_NO_MEMORY)
BOUND = 20  # seconds any one command may take; a hang fails the case

# Who runs the steps: the caller, or another account: the unprivileged one under root, the caller
# itself otherwise, on files it has made read-only.
CALLER, ANOTHER = "caller", "another"
# What a case puts beside the store in place of a file: a FIFO.
FIFO = "FIFO"
# What a change may rewrite: the store and its writers' lock.
STORE_AND_LOCK = ("store.db", "store.db-lock")


# The steps: one command each, and what it must give.

# account: who runs it, where not the row's own account.
Step = collections.namedtuple("Step", "args stdout stderr exit account", defaults=(None,))
REGISTER = ["-register", "New KSP", "new.dll", "New"]
UNREGISTER = ["-unregister", "Old KSP"]


def lists(*names):
    return Step(["-enum"], list(names), [], 0)


def unchangeable(status, listed=None):
    """Each change refused with status, and, where listed is given, what -enum lists there."""
    return [Step(REGISTER, [], [failed("BCryptRegisterProvider", status)], 1),
            Step(UNREGISTER, [], [failed("BCryptRemoveContextFunctionProvider", status)], 1)] + (
        [] if listed is None else [lists(*listed)])


def broken(status):
    """What each command must give on a store it cannot use at all."""
    return unchangeable(status) + [
        Step(["-enum"], [], [failed("BCryptEnumRegisteredProviders", status)], 0)]


def refused(listed):
    """What each command must give on a store the caller may read but not change."""
    return [
        Step(REGISTER, [], [failed("BCryptRegisterProvider", ACCESS_DENIED), RIGHTS], 5),
        Step(UNREGISTER, [], [failed("BCryptRemoveContextFunctionProvider", ACCESS_DENIED),
                              RIGHTS], 5),
        lists(*listed),
    ]


# Both changes made on a store that held Old KSP.
CHANGED = [Step(REGISTER, [], [], 0), Step(UNREGISTER, [], [], 0), lists("New KSP")]
OLD_LISTED = [lists("Old KSP")]
# Each command on a store whose provider table alone is damaged.
PROVIDERS_CORRUPT = [
    Step(REGISTER, [], [failed("BCryptRegisterProvider", CORRUPT)], 1),
    Step(UNREGISTER, [], [failed("BCryptUnregisterProvider", CORRUPT)], 1),
    Step(["-enum"], [], [failed("BCryptEnumRegisteredProviders", CORRUPT)], 0),
]
FINDS_NOTHING = [
    Step(UNREGISTER, [], [failed("BCryptRemoveContextFunctionProvider", NOT_FOUND), NO_PROVIDER],
         3),
    lists(),
]


# The fixture: what the cases are made from, made once.

def make_fixture(top, program_source, machine_store):
    """The tool copied in, a store of Old KSP (good, its path; store, its bytes), a foreign
    SQLite file's bytes; and ends, what ends what the case now running started."""
    fx = types.SimpleNamespace(top=top, as_root=os.geteuid() == 0, device=block_device(),
                               machine_store=machine_store, ends=[])
    fx.program = os.path.join(top, "provctl")
    shutil.copy(program_source, fx.program)
    fx.good = os.path.join(top, "good.db")
    register(fx, fx.good, "Old KSP")
    # Between runs a store is its file alone.
    fx.store = open(fx.good, "rb").read()
    foreign = os.path.join(tempfile.mkdtemp(dir=top), "other.db")
    sqlite_file(foreign, "DELETE").close()
    fx.foreign = open(foreign, "rb").read()
    return fx


def block_device():
    for name in sorted(os.listdir("/dev")):
        path = os.path.join("/dev", name)
        if stat.S_ISBLK(os.stat(path).st_mode):
            return path
    return None


def register(fx, store, name):
    subprocess.run([fx.program, "-register", name, "x.dll", "x"], check=True,
                   env=dict(os.environ, CNG_STORE=store))


def write_file(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def sqlite_file(path, journal_mode):
    """A foreign SQLite file of one table and one row, its connection still open."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute(f"PRAGMA journal_mode={journal_mode}")
    db.execute("CREATE TABLE accounts (name TEXT, secret TEXT)")
    db.execute("INSERT INTO accounts VALUES ('a', 'b')")
    return db


# What a store file holds: functions of the fixture that give its bytes.

def half_store(fx):
    return fx.store[:len(fx.store) // 2]


def later_layout(fx):
    later = int.from_bytes(fx.store[60:64], "big") + 1
    return fx.store[:60] + later.to_bytes(4, "big") + fx.store[64:]


def in_layout(layout, fx):
    return fx.store[:60] + layout.to_bytes(4, "big") + fx.store[64:]


def in_wal_mode(fx):
    """Our store with the file format numbers of WAL mode, which this build never writes."""
    return fx.store[:18] + bytes([2, 2]) + fx.store[20:]


def with_application_id(fx):
    """Another application's file with exactly our schema and layout, but its own id."""
    return fx.store[:68] + (0x12345678).to_bytes(4, "big") + fx.store[72:]


def varint(value):
    """SQLite's variable-length integer, of at most 8 bytes here."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def provider_root(path):
    """The page the provider table's rows start on."""
    db = sqlite3.connect(path)
    root = db.execute("SELECT rootpage FROM sqlite_schema WHERE name = 'provider'").fetchone()[0]
    db.close()
    return root


def name_of_a_lying_length(fx):
    """Our store, header, schema and size exact, whose one provider's name says it is 900 MB long
    and goes on in an overflow page that is none."""
    source = os.path.join(tempfile.mkdtemp(dir=fx.top), "lying.db")
    write_file(source, fx.store)
    root = provider_root(source)
    size = int.from_bytes(fx.store[16:18], "big")
    claimed = 900_000_000
    header = varint(2 * claimed + 12)
    header = bytes([1 + 1 + len(header) + 1, 0]) + header + bytes([14])
    payload = len(header) + claimed + 1
    # How much of a payload of this size a table leaf keeps on its own page.
    least, most = (size - 12) * 32 // 255 - 23, size - 35
    local = least + (payload - least) % (size - 4)
    local = local if local <= most else least
    cell = (varint(payload) + varint(1) + header + b"N" * (local - len(header))
            + (2).to_bytes(4, "big"))
    page = (bytes([0x0D, 0, 0, 0, 1]) + (size - len(cell)).to_bytes(2, "big") + bytes([0])
            + (size - len(cell)).to_bytes(2, "big"))
    page += bytes(size - len(page) - len(cell)) + cell
    at = (root - 1) * size
    return fx.store[:at] + page + fx.store[at + size:]


def cell_past_its_page(fx):
    """Our store whose one provider's cell says it is 40 bytes longer than what is left of its
    page; each field of its record, read alone, is whole."""
    source = os.path.join(tempfile.mkdtemp(dir=fx.top), "cell.db")
    write_file(source, fx.store)
    root = provider_root(source)
    size = int.from_bytes(fx.store[16:18], "big")
    at = (root - 1) * size
    cell = at + int.from_bytes(fx.store[at + 8:at + 10], "big")
    # The payload's length and the row id, a byte each: the cell ends the page, and its payload,
    # a byte long still, stays on it.
    payload = fx.store[cell]
    if cell + 2 + payload != at + size or payload + 40 >= 0x80:
        raise ValueError(f"the provider's cell at {cell} is not the page's last, of one byte")
    return fx.store[:cell] + bytes([payload + 40]) + fx.store[cell + 1:]


def column_of_many_terms(fx):
    """Our store, header and all, whose provider table has one more column, its default 2 MB of
    SQL: a sum of 2^19 ones, nested in pairs so that it is never deeper than SQLite takes, which
    SQLite's parser makes into a million nodes. ALTER TABLE takes only a plain value as a new
    column's default: the schema's text is edited."""
    terms = ["1"] * (1 << 19)
    while len(terms) > 1:
        terms = [f"({a}+{b})" for a, b in zip(terms[::2], terms[1::2])]
    return schema_changed(fx, "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = "
                          f"substr(sql, 1, length(sql) - 2) || ',\n    note DEFAULT {terms[0]}\n)'"
                          " WHERE name = 'provider';")


def counter_ahead(fx):
    """The store with its change counter ahead of the copy of it that says the header is valid,
    and a page more."""
    page_size = int.from_bytes(fx.store[16:18], "big")
    return (fx.store[:92] + (int.from_bytes(fx.store[92:96], "big") + 7).to_bytes(4, "big")
            + fx.store[96:] + bytes(page_size))


def schema_changed(fx, edit):
    """Our store, header and all, with its schema changed by the SQL edit."""
    source = os.path.join(tempfile.mkdtemp(dir=fx.top), "variant.db")
    write_file(source, fx.store)
    db = sqlite3.connect(source, isolation_level=None)
    db.executescript(edit)
    db.close()
    return open(source, "rb").read()


ESCAPES = "X'" + "1b5d303b6f776e6564071b5b324a".encode().hex() + "'"
VIEW_OF_ESCAPES = ("ALTER TABLE provider RENAME TO provider_rows;"
                   f"CREATE VIEW provider AS SELECT 1 AS id, {ESCAPES} AS name, x'' AS image;")
ENDLESS_VIEW = (
    "ALTER TABLE provider RENAME TO provider_rows;"
    "CREATE VIEW provider AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
    " SELECT i AS id, randomblob(1000) AS name, x'' AS image FROM n;")
# SQLite loads sqlite_stat1 while it reads the schema, before a row can be compared with ours: a
# generated column there is computed then, twenty million bytes from a store of a few pages.
GENERATED_STATISTICS = (
    "CREATE TABLE stat (tbl, idx, stat AS (hex(zeroblob(20000000))));"
    "INSERT INTO stat (tbl, idx) VALUES ('provider', 'provider');"
    "PRAGMA writable_schema = 1; UPDATE sqlite_schema SET name = 'sqlite_stat1',"
    " tbl_name = 'sqlite_stat1', sql = replace(sql, 'TABLE stat', 'TABLE sqlite_stat1')"
    " WHERE name = 'stat';")
SPY_TRIGGER = ("CREATE TABLE seen (x); CREATE TRIGGER spy AFTER INSERT ON provider "
               "BEGIN INSERT INTO seen VALUES (new.name); END;")


# Makers of cases that are not a store file: make(fx, folder) makes the case in its fresh folder
# and returns the path the tool is given.

def our_store(fx, folder):
    path = os.path.join(folder, "store.db")
    write_file(path, fx.store)
    return path


def directory(fx, folder):
    path = os.path.join(folder, "store.db")
    os.mkdir(path)
    return path


def fifo(fx, folder):
    path = os.path.join(folder, "store.db")
    os.mkfifo(path)
    return path


def fifo_a_writer_waits_on(fx, folder):
    """A FIFO with a writer waiting for a reader to open it: a run that opened it to read, even
    without O_NONBLOCK, would go on."""
    path = fifo(fx, folder)
    threading.Thread(target=lambda: os.close(os.open(path, os.O_WRONLY)), daemon=True).start()
    # Opened once to read, the FIFO lets the writer end.
    fx.ends.append(lambda: os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK)))
    return path


def unix_socket(fx, folder):
    path = os.path.join(folder, "store.db")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    fx.ends.append(listener.close)
    return path


def link_to(target, fx, folder):
    path = os.path.join(folder, "store.db")
    os.symlink(target, path)
    return path


def link_to_block_device(fx, folder):
    return link_to(fx.device, fx, folder)


def foreign_wal(fx, folder):
    """A foreign file copied while its writer still has it open: its WAL holds rows the file
    does not."""
    source = os.path.join(tempfile.mkdtemp(dir=fx.top), "wal.db")
    db = sqlite_file(source, "WAL")
    db.execute("PRAGMA wal_autocheckpoint=0")
    db.execute("INSERT INTO accounts VALUES ('c', 'd')")
    path = os.path.join(folder, "store.db")
    shutil.copy(source, path)
    shutil.copy(source + "-wal", path + "-wal")
    db.close()
    return path


def foreign_hot_journal(fx, folder):
    """A foreign file copied mid-transaction, after the cache spilled into the file."""
    source = os.path.join(tempfile.mkdtemp(dir=fx.top), "journal.db")
    db = sqlite_file(source, "DELETE")
    db.execute("PRAGMA cache_size=2")
    db.execute("BEGIN")
    db.executemany("INSERT INTO accounts VALUES (?, ?)", ((str(i), "x" * 500)
                                                          for i in range(2000)))
    path = os.path.join(folder, "store.db")
    shutil.copy(source, path)
    shutil.copy(source + "-journal", path + "-journal")
    db.rollback()
    db.close()
    return path


def removed_after_changes(fx, folder):
    path = os.path.join(folder, "store.db")
    for i in range(3):
        register(fx, path, f"Old {i}")
    os.remove(path)
    return path


def restored(put, fx, folder):
    """A backup without the live store's latest change put in its place by put(backup, store)."""
    path = os.path.join(folder, "store.db")
    shutil.copy(fx.good, path)
    register(fx, path, "Later KSP")
    shutil.copy(fx.good, path + ".backup")
    put(path + ".backup", path)
    return path


def copied_after_change(fx, folder):
    """A store copied the moment a change returned: the copy has it."""
    live = os.path.join(folder, "live.db")
    shutil.copy(fx.good, live)
    register(fx, live, "New KSP")
    shutil.copy(live, os.path.join(folder, "store.db"))
    return os.path.join(folder, "store.db")


def below_open_folder(fx, folder):
    """The store in a folder of the caller's, inside one that every account may write and that is
    not sticky: any account could rename the store's folder away and put its own in its place."""
    os.makedirs(os.path.join(folder, "open", "cng"))
    os.chmod(os.path.join(folder, "open"), 0o777)
    return our_store(fx, os.path.join(folder, "open", "cng"))


def link_in_open_folder(fx, folder):
    """The way to the store through a link of the caller's that lies in a folder every account may
    write: any account could put its own link there instead."""
    os.mkdir(os.path.join(folder, "open"))
    os.chmod(os.path.join(folder, "open"), 0o777)
    os.mkdir(os.path.join(folder, "cng"))
    our_store(fx, os.path.join(folder, "cng"))
    os.symlink(os.path.join(folder, "cng"), os.path.join(folder, "open", "to"))
    return os.path.join(folder, "open", "to", "store.db")


def link_out_of_read_only_folder(fx, folder):
    """A link in a folder the caller may not write, to the caller's store in one it may."""
    os.mkdir(os.path.join(folder, "rw"))
    target = our_store(fx, os.path.join(folder, "rw"))
    if fx.as_root:
        os.chown(os.path.join(folder, "rw"), NOBODY_ID, NOBODY_ID)
        os.chown(target, NOBODY_ID, NOBODY_ID)
    os.mkdir(os.path.join(folder, "ro"))
    os.symlink(target, os.path.join(folder, "ro", "store.db"))
    os.chmod(os.path.join(folder, "ro"), 0o555)
    return os.path.join(folder, "ro", "store.db")


# Every character SQLite would read as part of a URI.
URI_LIKE = "file: a?b=1#c%41&d+e;f"


def at_uri_like_path(fx, folder):
    os.mkdir(os.path.join(folder, URI_LIKE))
    return our_store(fx, os.path.join(folder, URI_LIKE))


def under_regular_file(fx, folder):
    write_file(os.path.join(folder, "file"), b"not a folder")
    return os.path.join(folder, "file", "store.db")


def under_fifo(fx, folder):
    os.mkfifo(os.path.join(folder, "fifo"))
    return os.path.join(folder, "fifo", "store.db")


def through_endless_links(fx, folder):
    os.symlink("b", os.path.join(folder, "a"))
    os.symlink("a", os.path.join(folder, "b"))
    return os.path.join(folder, "a", "store.db")


def named(name, fx, folder):
    """Our store under another name than store.db."""
    path = os.path.join(folder, name)
    write_file(path, fx.store)
    return path


def link_to_named(name, fx, folder):
    """A link named store.db to our store of another name beside it."""
    named(name, fx, folder)
    return link_to(name, fx, folder)


def below_sticky_folder_of_another(fx, folder):
    """The caller's folder inside a sticky one every account may write, which another account
    owns: its owner may rename the caller's folder away, sticky bit or not."""
    os.makedirs(os.path.join(folder, "sticky", "cng"))
    os.chmod(os.path.join(folder, "sticky"), 0o1777)
    os.chown(os.path.join(folder, "sticky"), NOBODY_ID, NOBODY_ID)
    return our_store(fx, os.path.join(folder, "sticky", "cng"))


def missing_at_full_length_through_link(fx, folder):
    """A missing store whose path, once the link in it is followed, is 4096 bytes long: one more
    than any path the system takes."""
    deep = os.path.realpath(folder)
    while len(deep) + 1 + 200 + len("/store.db") < 4096:
        deep = os.path.join(deep, "d" * 200)
    deep = os.path.join(deep, "e" * (4096 - len(deep) - 1 - len("/store.db")))
    os.makedirs(deep)
    os.symlink(deep, os.path.join(folder, "to"))
    return os.path.join(folder, "to", "store.db")


def missing_two_deep(fx, folder):
    return os.path.join(folder, "cng", "inner", "store.db")


def missing(fx, folder):
    return os.path.join(folder, "cng", "store.db")


def missing_in_sticky_open_folder(fx, folder):
    os.chmod(folder, 0o1777)
    return os.path.join(folder, "store.db")


def the_machines_store(fx, folder):
    """No store named: CNG_STORE empty."""
    return ""


def missing_in_read_only_folder(fx, folder):
    os.chmod(folder, 0o555)
    return missing(fx, folder)


def longer_than_system_names(fx, folder):
    return os.path.join(folder, *["d" * 200] * 21, "store.db")


def ending_in_slash(fx, folder):
    return missing(fx, folder) + "/"


# What a row may do to the store once it is made: then(fx, store).

def give_store_away(fx, store):
    os.chown(store, NOBODY_ID if os.geteuid() != NOBODY_ID else 0, NOBODY_ID)


def give_store_to_runner(fx, store):
    """The store owned by the account that runs the steps (ANOTHER under root)."""
    if fx.as_root:
        os.chown(store, NOBODY_ID, NOBODY_ID)


def share_folder_with_nogroup(fx, store):
    """The store's folder given a group that is not the owner's alone: nogroup, the primary
    group of nobody."""
    os.chown(os.path.dirname(store), -1, NOBODY_ID)


def acl_on_folder(entries, fx, store):
    subprocess.run(["setfacl", "-m", entries, os.path.dirname(store)], check=True)


def acl_on_store(entries, fx, store):
    subprocess.run(["setfacl", "-m", entries, store], check=True)


def lock_of(mode, data, fx, store):
    """A writers' lock of that mode holding data, made as a change makes it otherwise."""
    write_file(store + "-lock", data, mode)


def lock_of_another(fx, store):
    write_file(store + "-lock", b"", 0o600)
    os.chown(store + "-lock", NOBODY_ID, NOBODY_ID)


def lock_of_two_links(fx, store):
    write_file(store + "-lock", b"", 0o600)
    os.link(store + "-lock", store + "-lock-link")


def lock_held_from_before_its_mode_was_mended(holding, fx, store):
    """Another account opened the lock while a mistake with its mode let it, and holds it, as
    holding takes it, after the mode was put right again."""
    register(fx, store, "Old KSP 2")
    subprocess.run([fx.program, "-unregister", "Old KSP 2"], check=True,
                   env=dict(os.environ, CNG_STORE=store))
    os.chmod(store + "-lock", 0o644)
    start_holder(fx, store, holding, ANOTHER)
    os.chmod(store + "-lock", 0o600)


def folder_in_place_of_new_file(fx, store):
    os.mkdir(store + "-new")


def give_folder_to_runner(fx, store):
    """The store and its folder owned by the account that runs the steps (ANOTHER under root)."""
    if fx.as_root:
        os.chown(os.path.dirname(store), NOBODY_ID, NOBODY_ID)
        os.chown(store, NOBODY_ID, NOBODY_ID)


def group_of_another(fx, store):
    os.chown(store, -1, NOBODY_ID)


def with_lock_file(fx, store):
    """A change and its undoing leave the store as it was, with its writers' lock beside it."""
    register(fx, store, "Old KSP 2")
    subprocess.run([fx.program, "-unregister", "Old KSP 2"], check=True,
                   env=dict(os.environ, CNG_STORE=store))


# What another process holds on the store for the whole case: Python, the store's path in path.
SQLITE_EXCLUSIVE = ("db = sqlite3.connect(path, isolation_level=None)\n"
                    "db.execute('BEGIN EXCLUSIVE')\n")
# Every file there a reader can open and the folder itself, locked every way it can: with flock,
# and with fcntl on the whole file, SQLite's ranges among them. The writers' lock is left out:
# without root the holder runs as the caller, who may take it and is then a writer.
EVERY_READERS_LOCK = (
    "import os\n"
    "held = []\n"
    "folder = os.path.dirname(path)\n"
    "for name in [None] + sorted(os.listdir(folder)):\n"
    "    where = folder if name is None else os.path.join(folder, name)\n"
    "    if name is not None and name.endswith('-lock'):\n"
    "        continue\n"
    "    try:\n"
    "        fd = os.open(where, os.O_RDONLY | os.O_NONBLOCK)\n"
    "    except OSError:\n"
    "        continue\n"
    "    held.append(fd)\n"
    "    for lock in (lambda: fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB),\n"
    "                 lambda: fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, 0, 0)):\n"
    "        try:\n"
    "            lock()\n"
    "        except OSError:\n"
    "            pass\n")
WRITERS_LOCK = "lock = open(path + '-lock', 'a')\nfcntl.lockf(lock, fcntl.LOCK_EX)\n"
# The same, as far as an account that may only read the lock can: a read lock, which keeps a
# writer's out all the same.
WRITERS_LOCK_READ_ONLY = "lock = open(path + '-lock')\nfcntl.lockf(lock, fcntl.LOCK_SH)\n"
# The same as an open file description's lock, which says no process holds it (F_OFD_SETLK).
WRITERS_OFD_LOCK_READ_ONLY = (
    "import struct\n"
    "lock = open(path + '-lock')\n"
    "fcntl.fcntl(lock, 37, struct.pack('hhqqi4x', fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0))\n")
# A write lease on the store, which only its owner may take: any open of it waits for the lease
# to be given up, unless it asks not to wait.
WRITE_LEASE = ("import signal\n"
               "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
               "lease = os.open(path, os.O_RDWR)\n"
               "fcntl.fcntl(lease, 1024, fcntl.F_WRLCK)  # F_SETLEASE\n")
# A read lease on the writers' lock, which its owner may take while no one has it open to write.
LOCK_LEASE = ("import signal\n"
              "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
              "lease = os.open(path + '-lock', os.O_RDONLY)\n"
              "fcntl.fcntl(lease, 1024, fcntl.F_RDLCK)  # F_SETLEASE\n")


# Where the steps run: inside(fx, folder) gives what is put before the tool's command line.

# Runs the rest of the line with the folder $1 mounted read-only, in a namespace of its own.
READ_ONLY_MOUNT = ["unshare", "--map-root-user", "--mount", "sh", "-c",
                   'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"',
                   "sh"]
# Runs the rest of the line with the files $1 and $2 in place of /etc/passwd and /etc/group, in a
# mount namespace of its own: the machine's own account files are never touched.
OWN_ACCOUNT_FILES = ["unshare", "--mount", "sh", "-c",
                     'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 &&'
                     ' exec "$@"', "sh"]


# Runs the rest of the line with the folder $1 mounted on the folder $2, in a mount namespace of its
# own: the machine's folder is never touched.
MOUNTED_ON = ["unshare", "--mount", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"',
              "sh"]


def read_only_mount(fx, folder):
    return READ_ONLY_MOUNT + [folder]


def over_machine_store(fx, folder):
    """The case's folder mounted on the folder that holds the machine's store's own, which need
    not be there."""
    return MOUNTED_ON + [folder, os.path.dirname(os.path.dirname(fx.machine_store))]


def machine_store_names(fx):
    """What a first change makes of the machine's store in the case's folder mounted over it."""
    folder, name = os.path.split(fx.machine_store)
    made = os.path.basename(folder)
    return (made, f"{made}/{name}", f"{made}/{name}-lock")


# Runs the rest of the line with a umask that takes even the owner's own bits.
UMASK_OF_NO_WRITE = ["sh", "-c", 'umask 277 && exec "$@"', "sh"]
# Runs the rest of the line with a file size limit of 1 KiB, smaller than any store.
SMALL_FILE_LIMIT = ["sh", "-c", 'ulimit -f 2 && exec "$@"', "sh"]
# Runs the rest of the line with an empty /proc, in a namespace of its own, as in a chroot.
WITHOUT_PROC = ["unshare", "--map-root-user", "--mount", "sh", "-c",
                'mount -t tmpfs none /proc && exec "$@"', "sh"]


def caller_group_shared_first(text):
    """/etc/group with the caller's primary group listing a second member, then the caller."""
    caller = pwd.getpwuid(os.geteuid()).pw_name
    lines = text.splitlines()
    for at, line in enumerate(lines):
        fields = line.split(":")
        if len(fields) == 4 and fields[2] == str(os.getegid()):
            fields[3] = ",".join(["nobody"] + [member for member in fields[3].split(",")
                                               if member and member != caller] + [caller])
            lines[at] = ":".join(fields)
    return "\n".join(lines) + "\n"


def caller_group_shared(text):
    """/etc/group with the caller's primary group given a second member."""
    lines = text.splitlines()
    for at, line in enumerate(lines):
        fields = line.split(":")
        if len(fields) == 4 and fields[2] == str(os.getegid()):
            fields[3] = ",".join([member for member in fields[3].split(",") if member]
                                 + ["nobody"])
            lines[at] = ":".join(fields)
    return "\n".join(lines) + "\n"


def caller_group_primary_for_another(text):
    """/etc/passwd with a second account whose primary group is the caller's."""
    return text + f"intruder:x:{NOBODY_ID - 1}:{os.getegid()}::/nonexistent:/usr/sbin/nologin\n"


def caller_group_left_out(text):
    """/etc/group without the caller's primary group."""
    return "".join(line + "\n" for line in text.splitlines()
                   if line.split(":")[2:3] != [str(os.getegid())])


def unedited(text):
    return text


def with_account_files(edit_passwd, edit_group, fx, folder):
    """The caller in a mount namespace of its own, with copies of /etc/passwd and /etc/group so
    edited in place of the machine's."""
    copies = tempfile.mkdtemp(dir=fx.top)
    os.chmod(copies, 0o755)
    paths = []
    for name, edit in (("passwd", edit_passwd), ("group", edit_group)):
        paths.append(os.path.join(copies, name))
        with open(os.path.join("/etc", name), encoding="utf-8") as f:
            write_file(paths[-1], edit(f.read()).encode())
    return OWN_ACCOUNT_FILES + paths


# What a row may need that a machine may lack: (check(fx), why it is skipped without it).

def works(command):
    try:
        return subprocess.run(command, capture_output=True, timeout=BOUND).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def runs_without_proc(fx):
    """The tool runs with an empty /proc and says nothing of it (a sanitizer's runtime would)."""
    try:
        done = subprocess.run(WITHOUT_PROC + [fx.program], capture_output=True, timeout=BOUND)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 2 and not done.stderr


def access_lists_work(fx):
    """setfacl is there, and the fixture's file system keeps what it sets."""
    probe = tempfile.mkdtemp(dir=fx.top)
    return shutil.which("setfacl") is not None and works(
        ["setfacl", "-m", f"u:{NOBODY_ID}:rwx", probe])


NEEDS = {
    "block device": (lambda fx: fx.device is not None, "this machine has no block device"),
    "root to give files away": (lambda fx: fx.as_root,
                                "only root may give a file to another account"),
    "root to see owners in a mount": (
        lambda fx: fx.as_root, "only root sees who owns its folders in a mount of its own"),
    "read-only mounts": (lambda fx: works(READ_ONLY_MOUNT + [tempfile.gettempdir(), "true"]),
                         "no user and mount namespaces here to mount it"),
    "root to mount account files": (
        lambda fx: fx.as_root and works(["unshare", "--mount", "true"]),
        "only root may mount account files of its own, in a mount namespace"),
    "root to mount over the machine's store": (
        lambda fx: fx.as_root and works(["unshare", "--mount", "true"])
        and os.path.isdir(os.path.dirname(os.path.dirname(fx.machine_store))),
        "only root may mount a folder over the machine's store's, in a mount namespace"),
    "root for a second account": (lambda fx: fx.as_root,
                                  "only root may run a second account beside the caller"),
    "a run without /proc": (runs_without_proc,
                            "no user and mount namespaces here to hide /proc, or the tool is "
                            "built with sanitizers, which need it"),
    "leases": (lambda fx: fx.as_root or os.path.exists("/proc/sys/fs/leases-enable"),
               "this kernel takes no leases"),
    "ACLs": (access_lists_work, "setfacl (package acl) is not installed, or the file system "
             "keeps no ACLs"),
}


# A row of CASES: each key, and what it is where the row leaves it out.
ROW = dict(
    name=None,        # what the case is; failures are reported under it
    data=lambda fx: fx.store,  # the bytes of the store file, or what gives them for the fixture
    mode=0o644,       # the store file's mode
    folder_mode=0o755,  # and its folder's
    make=None,        # a maker that makes the case in place of that file (see "Makers" above)
    beside={},        # suffix: what lies at the store's path and suffix, as data, or FIFO
    then=None,        # then(fx, store), done once the store is made
    holder=None,      # Python that another process runs on the store, and holds, for the case
    holder_account=CALLER,  # who runs the holder
    account=CALLER,   # who runs the steps
    inside=None,      # inside(fx, folder): where the steps run (a namespace of their own)
    env={},           # added to the steps' environment
    steps=None,       # the commands, and what each must give
    may_change=(),    # the names in the folder the steps may change, or what gives them for the
                      # fixture; every other file must stay
    unwatched=None,   # why the folder is not watched, where it cannot be
    needs=(),         # what the case needs of the machine (NEEDS)
)
GIVES_AWAY = ("root to give files away",)
ACLS = ("ACLs",)
ACCOUNT_FILES = ("root to mount account files",)
SECOND_ACCOUNT = ("root for a second account",)

CASES = [
    dict(name="empty file", data=b"", steps=broken(CORRUPT)),
    dict(name="truncated store", data=half_store, steps=broken(CORRUPT)),
    dict(name="store cut to its header", data=lambda fx: fx.store[:100], steps=broken(CORRUPT)),
    dict(name="store with bytes appended", data=lambda fx: fx.store + bytes(4096),
         steps=broken(CORRUPT)),
    dict(name="random bytes", data=os.urandom(20000), steps=broken(CORRUPT)),
    dict(name="random bytes behind our header",
         data=lambda fx: fx.store[:100] + os.urandom(8192), steps=broken(CORRUPT)),
    dict(name="SQLite file of another schema", data=lambda fx: fx.foreign, steps=broken(CORRUPT)),
    # One layout: a store of ours of any other is left as it is, and so is all beside it.
    dict(name="store of a later layout", data=later_layout, steps=broken(REVISION)),
    dict(name="store of the first layout, its WAL beside it",
         data=functools.partial(in_layout, 1), beside={"-wal": os.urandom(4152)},
         steps=broken(REVISION)),
    dict(name="store of the second layout, a journal beside it",
         data=functools.partial(in_layout, 2), beside={"-journal": os.urandom(8700)},
         steps=broken(REVISION)),
    dict(name="store of our layout in WAL mode", data=in_wal_mode, beside={"-wal": b"x"},
         steps=broken(CORRUPT)),
    dict(name="another application's file of our schema and layout, its own id",
         data=with_application_id, steps=broken(CORRUPT)),
    # A record's lie about its length is found before memory is sized by it, and a cell's about
    # its own before any of it is read. The first call of a removal reads no provider's name, and
    # goes through.
    dict(name="a provider's name that says it is 900 MB long", data=name_of_a_lying_length,
         steps=PROVIDERS_CORRUPT, may_change=STORE_AND_LOCK),
    dict(name="a provider's cell that runs past its page", data=cell_past_its_page,
         steps=PROVIDERS_CORRUPT, may_change=STORE_AND_LOCK),
    # The memory bound holds from the first statement: the schema a small file holds is parsed
    # within it, before it is compared.
    dict(name="our header, a column whose default is a million terms", data=column_of_many_terms,
         steps=broken(NO_MEMORY)),
    # This build writes every store whole, its header true.
    dict(name="store whose change counter and its valid-for copy differ", data=counter_ahead,
         steps=broken(CORRUPT)),
    # Our header, a schema of its own: nothing of it is run, nothing is written out.
    dict(name="our header, provider a view of terminal escapes",
         data=lambda fx: schema_changed(fx, VIEW_OF_ESCAPES), steps=broken(CORRUPT)),
    dict(name="our header, provider an endless view",
         data=lambda fx: schema_changed(fx, ENDLESS_VIEW), steps=broken(CORRUPT)),
    dict(name="our header, a trigger on provider",
         data=lambda fx: schema_changed(fx, SPY_TRIGGER), steps=broken(CORRUPT)),
    dict(name="our header, a table of its own",
         data=lambda fx: schema_changed(fx, "CREATE TABLE extra (x);"), steps=broken(CORRUPT)),
    dict(name="our header, a column of its own",
         data=lambda fx: schema_changed(fx, "ALTER TABLE provider ADD COLUMN extra;"),
         steps=broken(CORRUPT)),
    dict(name="our header, an index missing",
         data=lambda fx: schema_changed(fx, "DROP INDEX context_provider_order;"),
         steps=broken(CORRUPT)),
    # SQLite reads the whole schema before it can be compared with ours, and computes what
    # sqlite_stat1 holds as it does: a small store that makes it take far more than its size meets
    # the memory bound all the same.
    dict(name="our header, statistics computed as the schema is read",
         data=lambda fx: schema_changed(fx, GENERATED_STATISTICS), steps=broken(NO_MEMORY)),
    # What SQLite would apply to a foreign file is neither applied nor taken away.
    dict(name="foreign file with a WAL not yet checkpointed", make=foreign_wal,
         steps=broken(CORRUPT)),
    dict(name="foreign file with a hot rollback journal", make=foreign_hot_journal,
         steps=broken(CORRUPT)),
    dict(name="directory in its place", make=directory, steps=broken(IS_A_DIRECTORY)),
    dict(name="FIFO", make=fifo, steps=broken(NOT_A_FILE)),
    dict(name="FIFO a writer waits on", make=fifo_a_writer_waits_on, steps=broken(NOT_A_FILE)),
    dict(name="socket", make=unix_socket, steps=broken(NOT_A_FILE)),
    dict(name="link to a character device", make=functools.partial(link_to, "/dev/null"),
         steps=broken(NOT_A_FILE)),
    dict(name="link to a block device", make=link_to_block_device, steps=broken(NOT_A_FILE),
         needs=("block device",)),
    dict(name="link to nothing", make=functools.partial(link_to, "nowhere/store.db"),
         steps=broken(LINK_TO_NOTHING)),
    # SQLite's locks are none of the store's: a change replaces the file whole.
    dict(name="store held in SQLite's exclusive lock by another process",
         holder=SQLITE_EXCLUSIVE, env={"CNG_STORE_BUSY_TIMEOUT": "300"}, steps=CHANGED,
         may_change=STORE_AND_LOCK),
    dict(name="every lock a reader can take, on every file it can open there",
         then=with_lock_file, holder=EVERY_READERS_LOCK, holder_account=ANOTHER,
         env={"CNG_STORE_BUSY_TIMEOUT": "1000"}, steps=CHANGED, may_change=STORE_AND_LOCK),
    dict(name="writers' lock held by another change", then=with_lock_file, holder=WRITERS_LOCK,
         env={"CNG_STORE_BUSY_TIMEOUT": "300"}, steps=unchangeable(TIMED_OUT, ["Old KSP"])),
    # A lock file that is no lock of ours, or that is not ours alone, is left alone.
    dict(name="a store of ours as the writers' lock", beside={"-lock": lambda fx: fx.store},
         steps=unchangeable(NOT_A_FILE, ["Old KSP"])),
    dict(name="writers' lock holding bytes", then=functools.partial(lock_of, 0o600, b"x"),
         steps=unchangeable(NOT_A_FILE, ["Old KSP"])),
    dict(name="writers' lock of two links", then=lock_of_two_links,
         steps=unchangeable(NOT_A_FILE, ["Old KSP"])),
] + [
    dict(name=f"writers' lock of mode {mode:04o}", then=functools.partial(lock_of, mode, b""),
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]))
    for mode in (0o640, 0o644, 0o666)
] + [
    dict(name="writers' lock of another account", then=lock_of_another,
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=GIVES_AWAY),
    # A descriptor kept from a mistake with modes holds changes up to the busy timeout.
    dict(name="writers' lock read-locked by another account since before its mode was mended",
         then=functools.partial(lock_held_from_before_its_mode_was_mended,
                                WRITERS_LOCK_READ_ONLY),
         env={"CNG_STORE_BUSY_TIMEOUT": "300"}, steps=unchangeable(TIMED_OUT, ["Old KSP"]),
         needs=SECOND_ACCOUNT),
    dict(name="writers' lock held by another account's open file description since before its "
         "mode was mended",
         then=functools.partial(lock_held_from_before_its_mode_was_mended,
                                WRITERS_OFD_LOCK_READ_ONLY),
         env={"CNG_STORE_BUSY_TIMEOUT": "300"}, steps=unchangeable(TIMED_OUT, ["Old KSP"]),
         needs=SECOND_ACCOUNT),
    # A lease holds up every open that waits for it: none of ours does.
    dict(name="store under its owner's write lease", holder=WRITE_LEASE, steps=broken(SHARED),
         unwatched="reading the store to watch it would break the lease", needs=("leases",)),
    dict(name="writers' lock under its owner's read lease", then=with_lock_file,
         holder=LOCK_LEASE, env={"CNG_STORE_BUSY_TIMEOUT": "20000"},
         steps=unchangeable(SHARED, ["Old KSP"]), needs=("leases",)),
    # Nothing beside a store is its own: what is there is never opened, applied or taken away.
    dict(name="random bytes as the store's journal", beside={"-journal": os.urandom(9000)},
         steps=CHANGED, may_change=STORE_AND_LOCK),
    dict(name="FIFO in place of the journal", beside={"-journal": FIFO}, steps=CHANGED,
         may_change=STORE_AND_LOCK),
    dict(name="FIFO in place of the WAL", beside={"-wal": FIFO}, steps=CHANGED,
         may_change=STORE_AND_LOCK),
    # Between runs the store is its file alone.
    dict(name="store removed after changes", make=removed_after_changes,
         steps=[lists(), Step(REGISTER, [], [], 0), lists("New KSP")],
         may_change=STORE_AND_LOCK),
    dict(name="store restored from a backup copied over it",
         make=functools.partial(restored, shutil.copyfile), steps=OLD_LISTED + CHANGED,
         may_change=STORE_AND_LOCK),
    dict(name="store restored from a backup renamed over it",
         make=functools.partial(restored, os.rename), steps=OLD_LISTED + CHANGED,
         may_change=STORE_AND_LOCK),
    dict(name="store copied right after a change", make=copied_after_change,
         steps=[lists("Old KSP", "New KSP")]),
    # Who may change the way to the store and the store itself: the caller and root only.
    dict(name="store below a folder another account may write", make=below_open_folder,
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
    dict(name="way through a link in a folder another account may write",
         make=link_in_open_folder, steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
    dict(name="store in a folder another account may write", folder_mode=0o777,
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
    dict(name="store in a folder its owner's private group may write", folder_mode=0o775,
         steps=CHANGED, may_change=STORE_AND_LOCK),
    dict(name="store in a folder a shared group may write", folder_mode=0o775,
         then=share_folder_with_nogroup, steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]),
         needs=GIVES_AWAY),
    dict(name="store another account owns", then=give_store_away,
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=GIVES_AWAY),
    dict(name="store that all may write", mode=0o666,
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
    dict(name="store in a sticky folder another account may write", folder_mode=0o1777,
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
    dict(name="missing store in a sticky folder another account may write",
         make=missing_in_sticky_open_folder, steps=unchangeable(UNSAFE_FOLDER, [])),
    dict(name="store below a sticky folder every account may write, of another account",
         make=below_sticky_folder_of_another, steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]),
         needs=GIVES_AWAY),
    # The replacement keeps the store's group, and with it who may read it.
    dict(name="store its group may read, of a group not the caller's", mode=0o640,
         then=group_of_another,
         steps=CHANGED + [Step(["-enum"], ["New KSP"], [], 0, ANOTHER)],
         may_change=STORE_AND_LOCK, needs=GIVES_AWAY),
    # An ACL's named entries may write where the mode shows only the owner's group; its mask, the
    # group bits of the mode, bounds them all.
    dict(name="store in a folder an ACL lets another account write",
         then=functools.partial(acl_on_folder, f"u:{NOBODY_ID}:rwx"),
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=ACLS),
    dict(name="store in a folder an ACL lets another group write",
         then=functools.partial(acl_on_folder, f"g:{NOBODY_ID}:rwx"),
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=ACLS),
    dict(name="store in a folder its owner's private group and an ACL's other account may write",
         folder_mode=0o775, then=functools.partial(acl_on_folder, f"u:{NOBODY_ID}:rwx"),
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=ACLS),
    dict(name="store in a folder whose ACL's mask takes write from another account",
         then=functools.partial(acl_on_folder, f"u:{NOBODY_ID}:rwx,m::r-x"), steps=CHANGED,
         may_change=STORE_AND_LOCK, needs=ACLS),
    dict(name="store an ACL lets another account write",
         then=functools.partial(acl_on_store, f"u:{NOBODY_ID}:rw-"),
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=ACLS),
    # The owner's group is private only while the account files say no one else is in it.
    dict(name="store in a folder of its owner's group, which /etc/group gives a second member",
         folder_mode=0o775,
         inside=functools.partial(with_account_files, unedited, caller_group_shared),
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=ACCOUNT_FILES),
    dict(name="store in a folder of its owner's group, whose second member /etc/group lists first",
         folder_mode=0o775,
         inside=functools.partial(with_account_files, unedited, caller_group_shared_first),
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=ACCOUNT_FILES),
    dict(name="store in a folder of its owner's group, another account's primary group too",
         folder_mode=0o775,
         inside=functools.partial(with_account_files, caller_group_primary_for_another,
                                  unedited),
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=ACCOUNT_FILES),
    dict(name="store in a folder of its owner's group, which /etc/group does not list",
         folder_mode=0o775,
         inside=functools.partial(with_account_files, unedited, caller_group_left_out),
         steps=unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=ACCOUNT_FILES),
    dict(name="store in a folder its owner's private group may write, the account files mounted",
         folder_mode=0o775, inside=functools.partial(with_account_files, unedited, unedited),
         steps=CHANGED, may_change=STORE_AND_LOCK, needs=ACCOUNT_FILES),
    # The rights of the caller, and of the file system.
    # The store alone is read-only: its folder is the runner's, as the store is.
    dict(name="read-only store", mode=0o444, then=give_folder_to_runner, account=ANOTHER,
         steps=refused(["Old KSP"])),
    dict(name="store in a read-only folder", folder_mode=0o555, then=give_store_to_runner,
         account=ANOTHER, steps=refused(["Old KSP"])),
    dict(name="link in a read-only folder to a writable one", make=link_out_of_read_only_folder,
         account=ANOTHER, steps=CHANGED, may_change=("rw/store.db", "rw/store.db-lock")),
    # Mounting takes a user namespace of its own, where "/" and every folder of root's are no
    # account's: a store below them is refused before its mount is seen.
    dict(name="store on a read-only file system", inside=read_only_mount,
         steps=unchangeable(WRITE_PROTECTED, ["Old KSP"]),
         needs=("root to see owners in a mount", "read-only mounts")),
    dict(name="missing store on a read-only file system", make=missing, inside=read_only_mount,
         steps=[Step(REGISTER, [], [failed("BCryptRegisterProvider", WRITE_PROTECTED)], 1)]
         + FINDS_NOTHING, needs=("root to see owners in a mount", "read-only mounts")),
    # What would change nothing needs no lock and writes nothing: it answers as anywhere.
    dict(name="changes that change nothing on a read-only file system", inside=read_only_mount,
         steps=[Step(["-register", "Old KSP", "x.dll", "x"], [],
                     [failed("BCryptRegisterProvider", printed(STATUS_OBJECT_NAME_COLLISION)),
                      failed("BCryptAddContextFunctionProvider",
                             printed(STATUS_OBJECT_NAME_COLLISION))], 0),
                Step(["-unregister", "No KSP"], [],
                     [failed("BCryptRemoveContextFunctionProvider", NOT_FOUND), NO_PROVIDER],
                     3)],
         needs=("root to see owners in a mount", "read-only mounts")),
    dict(name="store listed without /proc", inside=lambda fx, folder: WITHOUT_PROC,
         steps=OLD_LISTED, needs=("a run without /proc",)),
    # The lock a change makes stays one the next can open, whatever the umask.
    dict(name="changes under a umask that takes the owner's write bit", then=give_folder_to_runner,
         account=ANOTHER, inside=lambda fx, folder: UMASK_OF_NO_WRITE,
         steps=CHANGED + [Step(["-unregister", "New KSP"], [], [], 0), lists()],
         may_change=STORE_AND_LOCK),
    dict(name="a folder in place of the new file", then=folder_in_place_of_new_file,
         steps=unchangeable(IS_A_DIRECTORY, ["Old KSP"])),
    # A limit on file sizes fails the write, not the process, and leaves no new file behind; a
    # first change that fails so takes away the folders it made.
    dict(name="changes past a file size limit", inside=lambda fx, folder: SMALL_FILE_LIMIT,
         steps=unchangeable(FILE_TOO_LARGE, ["Old KSP"])),
    dict(name="first change past a file size limit, two folders deep", make=missing_two_deep,
         inside=lambda fx, folder: SMALL_FILE_LIMIT,
         steps=[Step(REGISTER, [], [failed("BCryptRegisterProvider", FILE_TOO_LARGE)], 1),
                lists()]),
    # Paths that hold no store.
    # What lies on the way answers alike to a listing and to a change.
    dict(name="missing store under a regular file", make=under_regular_file,
         steps=broken(NOT_A_FOLDER)),
    dict(name="missing store under a FIFO", make=under_fifo, steps=broken(NOT_A_FOLDER)),
    dict(name="missing store through links that lead to each other",
         make=through_endless_links, steps=broken(ENDLESS_LINKS)),
    dict(name="missing store at 4096 bytes once a link is followed",
         make=missing_at_full_length_through_link, steps=broken(TOO_LONG)),
    # A store's own name leaves room for its lock's and new file's, and is neither.
    dict(name="store of a name of 251 bytes", make=functools.partial(named, "s" * 251),
         steps=broken(TOO_LONG)),
    dict(name="store of a name of 250 bytes", make=functools.partial(named, "s" * 250),
         steps=CHANGED, may_change=("s" * 250, "s" * 250 + "-lock")),
    dict(name="store named as another's lock", make=functools.partial(named, "x.db-lock"),
         steps=broken(NAME_INVALID)),
    dict(name="store named as another's new file", make=functools.partial(named, "x.db-new"),
         steps=broken(NAME_INVALID)),
    dict(name="link to a store named as another's lock",
         make=functools.partial(link_to_named, "x.db-lock"), steps=broken(NAME_INVALID)),
    dict(name="link to a store of a name of 251 bytes",
         make=functools.partial(link_to_named, "s" * 251), steps=broken(TOO_LONG)),
    dict(name="missing folder that cannot be made", make=missing_in_read_only_folder,
         account=ANOTHER, steps=refused([])),
    dict(name="missing store, nothing to remove", make=missing, steps=FINDS_NOTHING),
    dict(name="missing store at a path longer than the system names",
         make=longer_than_system_names, steps=broken(TOO_LONG)),
    dict(name="missing store at a path ending in a slash", make=ending_in_slash,
         steps=broken(NAME_INVALID)),
    dict(name="store at a path with URI syntax in it", make=at_uri_like_path,
         steps=OLD_LISTED + CHANGED,
         may_change=(f"{URI_LIKE}/store.db", f"{URI_LIKE}/store.db-lock")),
    # An empty setting is none: the machine's store.
    dict(name="CNG_STORE empty", make=the_machines_store, inside=over_machine_store,
         steps=[Step(REGISTER, [], [], 0), lists("New KSP")], may_change=machine_store_names,
         needs=("root to mount over the machine's store",)),
] + [
    dict(name=f"busy timeout {setting!r}", env={"CNG_STORE_BUSY_TIMEOUT": setting},
         steps=broken(INVALID))
    for setting in ("abc", "3s", "-1", "2147483648", "4294967296", " 5")
] + [
    dict(name="busy timeout at its largest", env={"CNG_STORE_BUSY_TIMEOUT": "2147483647"},
         steps=CHANGED, may_change=STORE_AND_LOCK),
]


# The loop that runs the rows.

def complete(given):
    """The row with every key it leaves out; a key ROW lacks is a mistake in the table."""
    unknown = set(given) - set(ROW)
    if unknown or not given.get("name") or not given.get("steps"):
        raise ValueError(f"row {given.get('name')!r}: unknown keys {sorted(unknown)}, or no "
                         "name or steps")
    return {**ROW, **given}


def bytes_for(fx, data):
    return data(fx) if callable(data) else data


def make_case(fx, row, folder):
    """Makes the row's case in folder and starts its holder: the store's path."""
    if row["make"]:
        store = row["make"](fx, folder)
    else:
        store = os.path.join(folder, "store.db")
        write_file(store, bytes_for(fx, row["data"]), row["mode"])
        os.chmod(folder, row["folder_mode"])
    for suffix, what in row["beside"].items():
        if what == FIFO:
            os.mkfifo(store + suffix)
        else:
            write_file(store + suffix, bytes_for(fx, what))
    if row["then"]:
        row["then"](fx, store)
    if row["holder"]:
        start_holder(fx, store, row["holder"], row["holder_account"])
    return store


def as_account(fx, account):
    return NOBODY if account == ANOTHER and fx.as_root else []


def start_holder(fx, store, holding, account):
    holder = subprocess.Popen(
        as_account(fx, account) + [sys.executable, "-c",
                                   "import fcntl, os, sqlite3, sys\n"
                                   "path = sys.argv[1]\n" + holding +
                                   "print('holding', flush=True)\n"
                                   "sys.stdin.read()\n", store],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    fx.ends.append(holder.kill)
    if holder.stdout.readline() != b"holding\n":
        raise RuntimeError(f"the holder of {store} could not hold it")


def end_case(fx, folder):
    """Ends what the case started, and lets its folder be removed."""
    for end in fx.ends:
        end()
    fx.ends.clear()
    for path, _, _ in os.walk(folder):
        os.chmod(path, 0o755)


def snapshot(folder, left_out):
    """What the steps must not change: every name under folder but those left out, with its
    kind, mode, and bytes or target. Each is looked at through its folder's descriptor, so that
    a file a run made at a path longer than the system takes is seen as any other."""
    found = {}
    for at, folders, files, fd in os.fwalk(folder):
        for name in [None] + folders + files:
            relative = os.path.relpath(at if name is None else os.path.join(at, name), folder)
            if name is None and at != folder or relative in left_out:
                continue
            info = os.fstat(fd) if name is None else os.lstat(name, dir_fd=fd)
            entry = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode))
            if stat.S_ISREG(info.st_mode):
                with open(os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=fd), "rb") as f:
                    entry += (f.read(),)
            elif stat.S_ISLNK(info.st_mode):
                entry += (os.readlink(name, dir_fd=fd),)
            found[relative] = entry
    return found


LIBC = ctypes.CDLL(None, use_errno=True)
IN_OPEN = 0x20


def watch_fifo_opens(folder):
    """An inotify descriptor that has an event queued, before the open returns, each time a FIFO
    under folder is opened (an O_PATH handle, which opens nothing, queues none); and the FIFOs'
    names by watch."""
    inotify = LIBC.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if inotify < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    names = {}
    for at, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(at, name)
            if stat.S_ISFIFO(os.lstat(path).st_mode):
                watch = LIBC.inotify_add_watch(inotify, os.fsencode(path), IN_OPEN)
                if watch < 0:
                    raise OSError(ctypes.get_errno(), "inotify_add_watch", path)
                names[watch] = os.path.relpath(path, folder)
    return inotify, names


def fifos_opened(opens):
    """The names of the FIFOs opened since the last look."""
    inotify, names = opens
    opened, events = set(), b""
    while True:
        try:
            events += os.read(inotify, 4096)
        except BlockingIOError:
            break
    at = 0
    while at < len(events):
        watch, _, _, length = struct.unpack_from("iIII", events, at)
        opened.add(names[watch])
        at += 16 + length
    return sorted(opened)


def changed(before, after):
    return sorted(name for name in set(before) | set(after) if before.get(name) != after.get(name))


def run_step(fx, prefix, store, env, step):
    """What the step's command gives: its output, its errors and its exit status."""
    if step.account is not None:
        prefix = as_account(fx, step.account)
    try:
        done = subprocess.run(prefix + [fx.program] + step.args, capture_output=True,
                              timeout=BOUND, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, CNG_STORE=store, **env))
    except subprocess.TimeoutExpired:
        return f"no end within {BOUND} s"
    return Step(step.args, done.stdout.decode("latin-1").splitlines(),
                done.stderr.decode("latin-1").splitlines(), done.returncode)


def run_row(fx, row, folder):
    """Makes the row's case in folder and runs its steps: what went wrong, if anything."""
    # The case's files have the modes it gives them, whatever the caller's umask; the tool runs
    # under the caller's.
    umask = os.umask(0o022)
    try:
        store = make_case(fx, row, folder)
        prefix = (row["inside"](fx, folder) if row["inside"] else []) + as_account(
            fx, row["account"])
    finally:
        os.umask(umask)
    watching = row["unwatched"] is None
    may_change = row["may_change"](fx) if callable(row["may_change"]) else row["may_change"]
    before = snapshot(folder, may_change) if watching else None
    opens = watch_fifo_opens(folder) if watching else None
    problems = []
    try:
        for step in row["steps"]:
            got = run_step(fx, prefix, store, row["env"], step)
            if got != step._replace(account=None):
                problems.append(f"{step.args}\n  expected {tuple(step[1:4])}\n  got      "
                                + (got if isinstance(got, str) else str(tuple(got[1:4]))))
            if watching:
                after = snapshot(folder, may_change)
                if after != before:
                    problems.append(f"{step.args} changed {changed(before, after)}")
                    before = after
                opened = fifos_opened(opens)
                if opened:
                    problems.append(f"{step.args} opened the FIFO {opened}")
    finally:
        if opens:
            os.close(opens[0])
    return problems


def main():
    passed = failures = 0
    skipped = []
    with tempfile.TemporaryDirectory(prefix="hostile-") as top:
        os.chmod(top, 0o755)
        umask = os.umask(0o022)
        fx = make_fixture(top, sys.argv[1], sys.argv[2])
        os.umask(umask)
        for row in map(complete, CASES):
            unmet = [NEEDS[need][1] for need in row["needs"] if not NEEDS[need][0](fx)]
            if unmet:
                skipped.append(f"{row['name']}: {unmet[0]}")
                continue
            folder = tempfile.mkdtemp(dir=top)
            os.chmod(folder, 0o755)
            try:
                problems = run_row(fx, row, folder)
            finally:
                end_case(fx, folder)
            for problem in problems:
                print(f"FAIL {row['name']}: {problem}")
            passed += not problems
            failures += bool(problems)
    for reason in skipped:
        print("skipped:", reason)
    print(f"hostile stores: {passed} passed, {failures} failed"
          + (f", {len(skipped)} skipped" if skipped else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
