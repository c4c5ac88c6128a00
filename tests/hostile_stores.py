#!/usr/bin/env python3
"""The real provctl on stores that are broken, foreign, out of reach or not files at all: each
command gives one clear status line and its exit status within a time bound, never crashes, and
leaves the file, and every file beside it, byte for byte as it was.

  hostile_stores.py PROVCTL

CASES below is the whole test: each row makes a store of one kind in a fresh folder, runs the
commands of its steps there as one caller, and compares every answer and what the folder holds.
The files the rows are made from are made once, in the fixture (make_fixture); a store maker is
a function of the fixture and the fresh folder that returns the path the tool is given.
"""
import os
import shutil
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import *  # noqa: E402,F401,F403
from scenario_table import NO_PROVIDER, RIGHTS, failed  # noqa: E402

EARLIER_STORES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "earlier_stores")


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
# Runs the rest of the line with the folder $1 mounted read-only, in a namespace of its own.
READ_ONLY_MOUNT = ["unshare", "--map-root-user", "--mount", "sh", "-c",
                   'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"',
                   "sh"]
# Runs the rest of the line with the files $1 and $2 in place of /etc/passwd and /etc/group, in a
# mount namespace of its own: the machine's own account files are never touched.
OWN_ACCOUNT_FILES = ["unshare", "--mount", "sh", "-c",
                     'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 &&'
                     ' exec "$@"', "sh"]
BOUND = 20  # seconds any one command may take; a hang fails the case


# What the commands give, as steps: (arguments, stdout, stderr, exit status), or (None, names):
# the names the folder holds once the steps before are done.

def broken(status):
    """What each command must give on a store it cannot use at all."""
    return unchangeable(status) + [
        (["-enum"], [], [failed("BCryptEnumRegisteredProviders", status)], 0)]


def unchangeable(status, listed=None):
    """What the changes must give on a store that refuses them with status, and, where listed is
    given, what -enum lists there."""
    steps = [
        (["-register", "New KSP", "new.dll", "New"], [],
         [failed("BCryptRegisterProvider", status)], 1),
        (["-unregister", "Old KSP"], [],
         [failed("BCryptRemoveContextFunctionProvider", status)], 1),
    ]
    return steps + ([] if listed is None else [(["-enum"], listed, [], 0)])


def refused(listed):
    """What each command must give on a store the caller may read but not change."""
    return [
        (["-register", "New KSP", "new.dll", "New"], [],
         [failed("BCryptRegisterProvider", ACCESS_DENIED), RIGHTS], 5),
        (["-unregister", "Old KSP"], [],
         [failed("BCryptRemoveContextFunctionProvider", ACCESS_DENIED), RIGHTS], 5),
        (["-enum"], listed, [], 0),
    ]


CHANGED_THROUGH_LINK = [
    (["-register", "New KSP", "new.dll", "New"], [], [], 0),
    (["-unregister", "Old KSP"], [], [], 0),
    (["-enum"], ["New KSP"], [], 0),
]
OLD_LISTED = [(["-enum"], ["Old KSP"], [], 0)]

ROLLED_BACK = [
    (["-register", "New KSP", "new.dll", "New"], [], [], 0),
    (["-enum"], ["Contoso", "Fabrikam", "New KSP"], [], 0),
]

# A journal or WAL left where the store is gone: no new store takes it.
LEFTOVER = [
    (["-register", "New KSP", "new.dll", "New"], [], [failed("BCryptRegisterProvider", CORRUPT)],
     1),
    (["-enum"], [], [], 0),
]

FINDS_NOTHING = [
    (["-unregister", "Old KSP"], [],
     [failed("BCryptRemoveContextFunctionProvider", NOT_FOUND), NO_PROVIDER], 3),
    (["-enum"], [], [], 0),
]

STORE_AND_LOCK = (None, ["store.db", "store.db-lock"])


def snapshot(top):
    """Everything under a folder, or in a file, that a command must not change: names, kinds,
    modes, bytes."""
    if os.path.isfile(top):
        return open(top, "rb").read()
    found = {}
    for folder, folders, files in os.walk(top):
        for name in sorted(folders + files):
            path = os.path.join(folder, name)
            info = os.lstat(path)
            entry = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode))
            # A store's WAL index is shared memory that any reader writes; its bytes are no data.
            if stat.S_ISREG(info.st_mode) and not name.endswith(".db-shm"):
                entry += (open(path, "rb").read(),)
            elif stat.S_ISLNK(info.st_mode):
                entry += (os.readlink(path),)
            found[os.path.relpath(path, top)] = entry
    return found


def sqlite_file(path, journal_mode):
    """A foreign SQLite file of one table and one row, its connection still open."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute(f"PRAGMA journal_mode={journal_mode}")
    db.execute("CREATE TABLE accounts (name TEXT, secret TEXT)")
    db.execute("INSERT INTO accounts VALUES ('a', 'b')")
    return db


def block_device():
    for name in sorted(os.listdir("/dev")):
        path = os.path.join("/dev", name)
        if stat.S_ISBLK(os.stat(path).st_mode):
            return path
    return None


def works(command):
    try:
        return subprocess.run(command, capture_output=True, timeout=BOUND).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def read_only_mounts_work(fx):
    return works(READ_ONLY_MOUNT + [tempfile.gettempdir(), "true"])


def access_lists_work(fx):
    """setfacl is there, and the fixture's file system keeps what it sets."""
    probe = tempfile.mkdtemp(dir=fx.top)
    return shutil.which("setfacl") is not None and works(
        ["setfacl", "-m", f"u:{NOBODY_ID}:rwx", probe])


def read_from(data, fx):
    """data, or what it gives for the fixture where it is a function."""
    return data(fx) if callable(data) else data


def write_file(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def register(fx, store, name):
    subprocess.run([fx.program, "-register", name, "x.dll", "x"], check=True,
                   env=dict(os.environ, CNG_STORE=store))


# The fixture: what the rows are made from, made once.

def make_fixture(top, program_source):
    fx = types.SimpleNamespace(top=top, as_root=os.geteuid() == 0, device=block_device(),
                               holders=[], fifo_writers={})
    fx.program = os.path.join(top, "provctl")
    shutil.copy(program_source, fx.program)
    fx.good = os.path.join(top, "good.db")
    subprocess.run([fx.program, "-register", "Old KSP", "old.dll", "Old"], check=True,
                   env=dict(os.environ, CNG_STORE=fx.good))
    # Between runs a store is its file alone.
    fx.whole = open(fx.good, "rb").read()
    scratch = tempfile.mkdtemp(dir=top)
    sqlite_file(os.path.join(scratch, "other.db"), "DELETE").close()
    fx.foreign = open(os.path.join(scratch, "other.db"), "rb").read()
    # The layout after this build's.
    fx.later = int.from_bytes(fx.whole[60:64], "big") + 1
    # A store of the earlier build that changed it in place through a rollback journal.
    fx.rollback_mode = open(os.path.join(EARLIER_STORES, "layout2", "configuration.db"),
                            "rb").read()
    # A store of an earlier build, kept in WAL mode: its file, its WAL with a commit not yet
    # checkpointed, and the WAL's index.
    fx.sidecars = ("", "-wal", "-shm")
    earlier = os.path.join(scratch, "earlier.db")
    whole = fx.whole
    write_file(earlier, whole[:18] + b"\2\2" + whole[20:60] + (1).to_bytes(4, "big") + whole[64:])
    held = sqlite3.connect(earlier, isolation_level=None)
    held.execute("PRAGMA wal_autocheckpoint=0")
    held.execute("UPDATE provider SET image = image")
    fx.wal_store = [open(earlier + suffix, "rb").read() for suffix in fx.sidecars]
    held.close()
    # Another store, whose journal a case leaves beside this one's.
    fx.other_store = os.path.join(scratch, "other-store.db")
    write_file(fx.other_store, whole)
    register(fx, fx.other_store, "Other KSP")
    return fx


# Bytes of whole files, from the fixture.

def half_store(fx):
    return fx.whole[:len(fx.whole) // 2]


def store_header(fx):
    return fx.whole[:100]


def store_with_bytes_appended(fx):
    return fx.whole + b"\0" * 4096


def later_layout(fx):
    return fx.whole[:60] + fx.later.to_bytes(4, "big") + fx.whole[64:]


def counter_ahead(fx):
    """The store with its change counter ahead of the copy of it that says the header is valid,
    and a page more."""
    page_size = int.from_bytes(fx.whole[16:18], "big")
    return (fx.whole[:92] + (int.from_bytes(fx.whole[92:96], "big") + 7).to_bytes(4, "big")
            + fx.whole[96:] + bytes(page_size))


def schema_variant(edit):
    """Our store, header and all, with its schema changed by the SQL edit."""
    def variant(fx):
        source = os.path.join(tempfile.mkdtemp(dir=fx.top), "variant.db")
        write_file(source, fx.whole)
        db = sqlite3.connect(source, isolation_level=None)
        db.executescript(edit)
        db.close()
        return open(source, "rb").read()
    return variant


ESCAPES = "X'" + "1b5d303b6f776e6564071b5b324a".encode().hex() + "'"
VIEW_OF_ESCAPES = schema_variant(
    "ALTER TABLE provider RENAME TO provider_rows;"
    f"CREATE VIEW provider AS SELECT 1 AS id, {ESCAPES} AS name, x'' AS image;")
ENDLESS_VIEW = schema_variant(
    "ALTER TABLE provider RENAME TO provider_rows;"
    "CREATE VIEW provider AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
    " SELECT i AS id, randomblob(1000) AS name, x'' AS image FROM n;")
SPY_TRIGGER = schema_variant(
    "CREATE TABLE seen (x); CREATE TRIGGER spy AFTER INSERT ON provider "
    "BEGIN INSERT INTO seen VALUES (new.name); END;")
EXTRA_TABLE = schema_variant("CREATE TABLE extra (x);")
MISSING_INDEX = schema_variant("DROP INDEX context_provider_order;")


def copied_mid_change(db, source, folder, insert, rows):
    """Copied mid-transaction, after the cache spilled into the file: a hot journal."""
    db.execute("PRAGMA cache_size=2")
    db.execute("BEGIN")
    db.executemany(insert, rows)
    path = os.path.join(folder, "store.db")
    shutil.copy(source, path)
    shutil.copy(source + "-journal", path + "-journal")
    db.rollback()
    db.close()
    return path


def ghosts():
    return ((f"Ghost {i}".encode("utf-32-le"), b"x" * 400) for i in range(2000))


def journal_of(source_store, folder_name):
    """The hot journal of a change to a copy of source_store (a path, or what gives it for the
    fixture), cut short."""
    def journal(fx):
        source = os.path.join(tempfile.mkdtemp(dir=fx.top), folder_name)
        shutil.copy(read_from(source_store, fx), source)
        cut = copied_mid_change(sqlite3.connect(source, isolation_level=None), source,
                                tempfile.mkdtemp(dir=fx.top),
                                "INSERT INTO provider (name, image) VALUES (?, ?)", ghosts())
        return open(cut + "-journal", "rb").read()
    return journal


def foreign_journal(fx):
    source = os.path.join(tempfile.mkdtemp(dir=fx.top), "journal.db")
    cut = copied_mid_change(sqlite_file(source, "DELETE"), source, tempfile.mkdtemp(dir=fx.top),
                            "INSERT INTO accounts VALUES (?, ?)",
                            ((str(i), "x" * 500) for i in range(2000)))
    return open(cut + "-journal", "rb").read()


# Store makers: make(fx, folder) makes the case in its fresh folder and returns the store's path.

def file_kind(data, mode=0o644, folder_mode=0o755):
    """A file of data (bytes, or what gives them for the fixture) as the store."""
    def make(fx, folder):
        path = os.path.join(folder, "store.db")
        write_file(path, read_from(data, fx), mode)
        os.chmod(folder, folder_mode)
        return path
    return make


def store_kind(mode=0o644, folder_mode=0o755):
    return file_kind(lambda fx: fx.whole, mode, folder_mode)


def earlier_wal_kind(mode=0o644, folder_mode=0o755):
    def make(fx, folder):
        path = os.path.join(folder, "store.db")
        for suffix, data in zip(fx.sidecars, fx.wal_store):
            write_file(path + suffix, data, mode)
        os.chmod(folder, folder_mode)
        return path
    return make


def beside_kind(make_store, suffix, make_companion):
    """A store with something of make_companion(fx, path) at its path and suffix."""
    def make(fx, folder):
        path = make_store(fx, folder)
        make_companion(fx, path + suffix)
        return path
    return make


# Companions: make(fx, path) puts something at path.

def bytes_of(data):
    def make(fx, path):
        write_file(path, read_from(data, fx))
    return make


def fifo_in_place(fx, path):
    if os.path.lexists(path):
        os.remove(path)
    os.mkfifo(path)


def folder_in_place(fx, path):
    os.mkdir(path)


def nothing_in_place(fx, path):
    pass


def index_kind(make_index):
    """A store of an earlier build in WAL mode, its WAL index replaced by make_index."""
    def make(fx, folder):
        path = earlier_wal_kind()(fx, folder)
        os.remove(path + "-shm")
        make_index(fx, path + "-shm")
        return path
    return make


def leftover_kind(suffix, data):
    def make(fx, folder):
        path = os.path.join(folder, "store.db")
        bytes_of(data)(fx, path + suffix)
        return path
    return make


def directory_kind(fx, folder):
    path = os.path.join(folder, "store.db")
    os.mkdir(path)
    return path


def missing_folder_kind(fx, folder):
    os.chmod(folder, 0o555)
    return os.path.join(folder, "cng", "store.db")


def missing_kind(fx, folder):
    return os.path.join(folder, "cng", "store.db")


def foreign_wal_kind(fx, folder):
    # Copied while the writer still has it open: the WAL holds rows the file does not.
    source = os.path.join(tempfile.mkdtemp(dir=fx.top), "wal.db")
    db = sqlite_file(source, "WAL")
    db.execute("PRAGMA wal_autocheckpoint=0")
    db.execute("INSERT INTO accounts VALUES ('c', 'd')")
    path = os.path.join(folder, "store.db")
    shutil.copy(source, path)
    shutil.copy(source + "-wal", path + "-wal")
    db.close()
    return path


def later_layout_in_wal_kind(fx, folder):
    # A later build's change of layout, committed to the WAL alone: the file's own header still
    # reads as ours.
    source = os.path.join(tempfile.mkdtemp(dir=fx.top), "later.db")
    write_file(source, fx.wal_store[0])
    db = sqlite3.connect(source, isolation_level=None)
    db.execute("PRAGMA wal_autocheckpoint=0")
    db.execute(f"PRAGMA user_version={fx.later}")
    path = os.path.join(folder, "store.db")
    for suffix in fx.sidecars:
        shutil.copy(source + suffix, path + suffix)
    db.close()
    return path


def foreign_hot_journal_kind(fx, folder):
    source = os.path.join(tempfile.mkdtemp(dir=fx.top), "journal.db")
    return copied_mid_change(sqlite_file(source, "DELETE"), source, folder,
                             "INSERT INTO accounts VALUES (?, ?)",
                             ((str(i), "x" * 500) for i in range(2000)))


def own_hot_journal_kind(fx, folder):
    # A store of an earlier build: SQLite must roll its journal back.
    source = os.path.join(tempfile.mkdtemp(dir=fx.top), "earlier.db")
    write_file(source, fx.rollback_mode)
    return copied_mid_change(sqlite3.connect(source, isolation_level=None), source, folder,
                             "INSERT INTO provider (name, image) VALUES (?, ?)", ghosts())


def removed_kind(fx, folder):
    path = os.path.join(folder, "store.db")
    for i in range(3):
        register(fx, path, f"Old {i}")
    os.remove(path)
    return path


def restored_kind(how):
    # A backup without the live store's latest change put in its place.
    def make(fx, folder):
        path = os.path.join(folder, "store.db")
        shutil.copy(fx.good, path)
        register(fx, path, "Later KSP")
        shutil.copy(fx.good, path + ".backup")
        how(path + ".backup", path)
        return path
    return make


def copied_kind(fx, folder):
    # Copied the moment a change returned: the copy has it.
    path = os.path.join(folder, "live.db")
    shutil.copy(fx.good, path)
    register(fx, path, "New KSP")
    shutil.copy(path, os.path.join(folder, "store.db"))
    return os.path.join(folder, "store.db")


def under_file_kind(fx, folder):
    write_file(os.path.join(folder, "file"), b"not a folder")
    return os.path.join(folder, "file", "store.db")


def long_path_kind(fx, folder):
    return os.path.join(folder, *["d" * 200] * 21, "store.db")


def trailing_slash_kind(fx, folder):
    return os.path.join(folder, "cng", "store.db") + "/"


def callers_store_kind(folder_mode):
    # The caller's own store, in a folder the caller may not write.
    def make(fx, folder):
        path = store_kind(0o644, folder_mode)(fx, folder)
        if fx.as_root:
            os.chown(path, NOBODY_ID, NOBODY_ID)
        return path
    return make


def owned_by_other_kind(mode):
    def make(fx, folder):
        path = store_kind(mode)(fx, folder)
        os.chown(path, NOBODY_ID if os.geteuid() != NOBODY_ID else 0, NOBODY_ID)
        return path
    return make


def shared_group_kind(fx, folder):
    # A group that is not the owner's alone: nogroup, the primary group of nobody.
    path = store_kind(0o644, 0o775)(fx, folder)
    os.chown(folder, -1, NOBODY_ID)
    return path


def access_list_kind(entries, mode=0o644, folder_mode=0o755, on_store=False):
    """Our store with setfacl's entries on its folder, or on the store itself."""
    def make(fx, folder):
        path = store_kind(mode, folder_mode)(fx, folder)
        subprocess.run(["setfacl", "-m", entries, path if on_store else folder], check=True)
        return path
    return make


def fifo_kind(fx, folder):
    path = os.path.join(folder, "store.db")
    os.mkfifo(path)
    return path


def fifo_with_writer_in_place(fx, path):
    """A FIFO with a writer waiting for a reader to open it: a run that opened it, even without
    reading, would let the writer through."""
    fifo_in_place(fx, path)
    opened = threading.Event()

    def write():
        os.close(os.open(path, os.O_WRONLY))
        opened.set()

    threading.Thread(target=write, daemon=True).start()
    fx.fifo_writers[os.path.dirname(path)] = (path, opened)


def fifo_with_writer_kind(fx, folder):
    path = os.path.join(folder, "store.db")
    fifo_with_writer_in_place(fx, path)
    return path


def fifo_never_opened(fx, folder):
    """What is wrong, once the steps are done, with the FIFO fifo_with_writer_kind made."""
    path, opened = fx.fifo_writers.pop(folder)
    let_through = opened.wait(0.3)
    os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))  # the writer may end now
    return "a run opened the FIFO" if let_through else None


def socket_kind(fx, folder):
    path = os.path.join(folder, "store.db")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    fx.holders.append(listener)
    return path


def below_open_folder_kind(fx, folder):
    """The store in a folder of the caller's, inside one that every account may write and that is
    not sticky: any account could rename the store's folder away and put its own in its place."""
    open_folder = os.path.join(folder, "open")
    os.mkdir(open_folder)
    os.chmod(open_folder, 0o777)
    os.mkdir(os.path.join(open_folder, "cng"))
    path = os.path.join(open_folder, "cng", "store.db")
    write_file(path, fx.whole)
    return path


def link_in_open_folder_kind(fx, folder):
    """The way to the store through a link of the caller's that lies in a folder every account may
    write: any account could put its own link there instead."""
    open_folder = os.path.join(folder, "open")
    os.mkdir(open_folder)
    os.chmod(open_folder, 0o777)
    os.mkdir(os.path.join(folder, "cng"))
    write_file(os.path.join(folder, "cng", "store.db"), fx.whole)
    os.symlink(os.path.join(folder, "cng"), os.path.join(open_folder, "to"))
    return os.path.join(open_folder, "to", "store.db")


def link_kind(target):
    """A link to target (a path, or what gives it for the fixture) as the store."""
    def make(fx, folder):
        path = os.path.join(folder, "store.db")
        os.symlink(read_from(target, fx), path)
        return path
    return make


def link_out_of_read_only_folder_kind(fx, folder):
    # The link lies in a folder the caller may not write; the store, in one it may.
    writable = os.path.join(folder, "rw")
    os.mkdir(writable)
    target = store_kind(0o644, 0o755)(fx, writable)
    if fx.as_root:
        os.chown(writable, NOBODY_ID, NOBODY_ID)
        os.chown(target, NOBODY_ID, NOBODY_ID)
    linked = os.path.join(folder, "ro")
    os.mkdir(linked)
    path = os.path.join(linked, "store.db")
    os.symlink(target, path)
    os.chmod(linked, 0o555)
    return path


def make_lock_file(fx, path):
    # A change and its undoing leave the store as it was, with its writers' lock beside it.
    register(fx, path, "Old KSP 2")
    subprocess.run([fx.program, "-unregister", "Old KSP 2"], check=True,
                   env=dict(os.environ, CNG_STORE=path))
    return path


def store_with_lock_kind(fx, folder):
    return make_lock_file(fx, store_kind()(fx, folder))


def held_kind(holding, make_store=earlier_wal_kind(), as_reader=False):
    """A store another process holds with holding (Python, the store's path in path), until the
    case is over; as_reader, as an account that may only read it."""
    def make(fx, folder):
        path = make_store(fx, folder)
        if as_reader and fx.as_root:
            make_lock_file(fx, path)
        holder = subprocess.Popen(
            (NOBODY if as_reader and fx.as_root else []) + [sys.executable, "-c",
             "import fcntl, sqlite3, sys\n"
             "path = sys.argv[1]\n" + holding +
             "print('holding', flush=True)\n"
             "sys.stdin.read()\n", path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        holder.stdout.readline()
        fx.holders.append(holder)
        return path
    return make


LOCKING = "db = sqlite3.connect(path, isolation_level=None)\ndb.execute('BEGIN EXCLUSIVE')\n"
# Every file there a reader can open and the folder itself, locked every way it can: with flock,
# and with fcntl on the whole file, SQLite's ranges among them.
EVERY_READERS_LOCK = (
    "import os\n"
    "held = []\n"
    "folder = os.path.dirname(path)\n"
    "for name in [None] + sorted(os.listdir(folder)):\n"
    "    where = folder if name is None else os.path.join(folder, name)\n"
    "    if name is not None and name.endswith('-lock') and os.getuid() != 0 and"
    " os.environ.get('READER_MAY_OPEN_LOCK') != '1':\n"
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
WRITERS_LOCK = "lock = open(path + '-lock', 'a')\nfcntl.flock(lock, fcntl.LOCK_EX)\n"
# A writer that has opened the WAL index, and holds it, but has not rebuilt it yet.
UNREBUILT_INDEX = ("index = open(path + '-shm', 'r+b')\n"
                   "index.write(bytes(32768))\n"
                   "index.flush()\n"
                   "fcntl.lockf(index, fcntl.LOCK_SH, 1, 128)\n")


def odd_path_kind(fx, folder):
    # Every character SQLite would read as part of a URI.
    odd = os.path.join(folder, "file: a?b=1#c%41&d+e;f")
    os.mkdir(odd)
    return store_kind()(fx, odd)


# Who runs the steps: prefix(fx, folder) is put before the tool's command line.

def as_owner(fx, folder):
    return []


def as_other(fx, folder):
    """Another account under root; the caller itself otherwise, on files it has made read-only."""
    return NOBODY if fx.as_root else []


def in_read_only_mount(fx, folder):
    return READ_ONLY_MOUNT + [folder]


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


def unedited(text):
    return text


def with_account_files(edit_passwd, edit_group):
    """The caller in a mount namespace of its own, with copies of /etc/passwd and /etc/group so
    edited in place of the machine's."""
    def prefix(fx, folder):
        copies = tempfile.mkdtemp(dir=fx.top)
        os.chmod(copies, 0o755)
        paths = []
        for name, edit in (("passwd", edit_passwd), ("group", edit_group)):
            paths.append(os.path.join(copies, name))
            with open(os.path.join("/etc", name), encoding="utf-8") as f:
                write_file(paths[-1], edit(f.read()).encode())
        return OWN_ACCOUNT_FILES + paths
    return prefix


# What a row may need that a machine may lack: (check(fx), why it is skipped without it).
NEEDS = {
    "block device": (lambda fx: fx.device is not None, "this machine has no block device"),
    "root to give files away": (lambda fx: fx.as_root,
                                "only root may give a file to another account"),
    "root to see owners in a mount": (
        lambda fx: fx.as_root, "only root sees who owns its folders in a mount of its own"),
    "read-only mounts": (read_only_mounts_work,
                         "no user and mount namespaces here to mount it"),
    "root to mount account files": (
        lambda fx: fx.as_root and works(["unshare", "--mount", "true"]),
        "only root may mount account files of its own, in a mount namespace"),
    "ACLs": (access_lists_work, "setfacl (package acl) is not installed, or the file system "
             "keeps no ACLs"),
}
GIVES_AWAY = ("root to give files away",)


def case(kind, make, steps, runs=as_owner, env=None, watched="", needs=()):
    """One row: the store kind made by make(fx, folder); the steps, run by runs, with env added to
    the environment; watched, what the folder holds that must not change ("" all of it, None
    nothing); and what the row needs of the machine (NEEDS)."""
    return dict(kind=kind, make=make, steps=steps, runs=runs, env=env or {}, watched=watched,
                needs=needs)


CASES = [
    case("empty file", file_kind(b""), broken(CORRUPT)),
    case("truncated store", file_kind(half_store), broken(CORRUPT)),
    case("store cut to its header", file_kind(store_header), broken(CORRUPT)),
    case("store with bytes appended", file_kind(store_with_bytes_appended), broken(CORRUPT)),
    case("random bytes", file_kind(lambda fx: os.urandom(20000)), broken(CORRUPT)),
    case("random bytes behind our header",
         file_kind(lambda fx: fx.whole[:100] + os.urandom(8192)), broken(CORRUPT)),
    case("SQLite file of another schema", file_kind(lambda fx: fx.foreign), broken(CORRUPT)),
    case("store of a later layout", file_kind(later_layout), broken(CORRUPT)),
    # Our header, a schema of its own: nothing of it is run, nothing is written out.
    case("our header, provider a view of terminal escapes", file_kind(VIEW_OF_ESCAPES),
         broken(CORRUPT)),
    case("our header, provider an endless view", file_kind(ENDLESS_VIEW), broken(CORRUPT)),
    case("our header, a trigger on provider", file_kind(SPY_TRIGGER), broken(CORRUPT)),
    case("our header, a table of its own", file_kind(EXTRA_TABLE), broken(CORRUPT)),
    case("our header, an index missing", file_kind(MISSING_INDEX), broken(CORRUPT)),
    case("foreign file with a WAL not yet checkpointed", foreign_wal_kind, broken(CORRUPT)),
    case("store changed to a later layout in its WAL", later_layout_in_wal_kind,
         broken(CORRUPT)),
    case("foreign file with a hot rollback journal", foreign_hot_journal_kind, broken(CORRUPT)),
    case("directory in its place", directory_kind, broken(IS_A_DIRECTORY)),
    case("FIFO", fifo_kind, broken(NOT_A_FILE)),
    case("FIFO a writer waits on", fifo_with_writer_kind,
         broken(NOT_A_FILE) + [(fifo_never_opened,)]),
    case("socket", socket_kind, broken(NOT_A_FILE)),
    case("link to a character device", link_kind("/dev/null"), broken(NOT_A_FILE)),
    case("link to a block device", link_kind(lambda fx: fx.device), broken(NOT_A_FILE),
         needs=("block device",)),
    case("link to nothing", link_kind("nowhere/store.db"), broken(LINK_TO_NOTHING)),
    # SQLite's locks are none of the store's: a change replaces the file whole.
    case("store held in SQLite's exclusive lock by another process",
         held_kind(LOCKING, store_kind()), CHANGED_THROUGH_LINK,
         env={"CNG_STORE_BUSY_TIMEOUT": "300"}, watched=None),
    case("every lock a reader can take, on every file it can open there",
         held_kind(EVERY_READERS_LOCK, store_kind(), as_reader=True), CHANGED_THROUGH_LINK,
         env={"CNG_STORE_BUSY_TIMEOUT": "1000"}, watched=None),
    case("writers' lock held by another change", held_kind(WRITERS_LOCK, store_with_lock_kind),
         unchangeable(TIMED_OUT, ["Old KSP"]), env={"CNG_STORE_BUSY_TIMEOUT": "300"},
         watched="store.db"),
    case("store of an earlier build in WAL mode, held by another run", held_kind(LOCKING),
         OLD_LISTED + CHANGED_THROUGH_LINK, env={"CNG_STORE_BUSY_TIMEOUT": "300"},
         watched=None),
    case("store of an earlier build in WAL mode", earlier_wal_kind(),
         OLD_LISTED + CHANGED_THROUGH_LINK + [STORE_AND_LOCK], watched=None),
    # A store of this build has nothing beside it that is its own: what is there is never
    # opened or applied. A hot journal or a WAL, which a conversion cut short can leave and any
    # SQLite that opened the store would apply, is taken away by the next change; anything else
    # is left as it is.
    case("another database's hot journal beside the store",
         beside_kind(store_kind(), "-journal", bytes_of(foreign_journal)),
         OLD_LISTED + [(None, ["store.db", "store.db-journal"])] + CHANGED_THROUGH_LINK +
         [STORE_AND_LOCK], watched=None),
    case("another store's hot journal beside the store",
         beside_kind(store_kind(), "-journal",
                     bytes_of(journal_of(lambda fx: fx.other_store, "o.db"))),
         OLD_LISTED + [(None, ["store.db", "store.db-journal"])] + CHANGED_THROUGH_LINK +
         [STORE_AND_LOCK], watched=None),
    case("random bytes as the store's journal",
         beside_kind(store_kind(), "-journal", bytes_of(lambda fx: os.urandom(9000))),
         CHANGED_THROUGH_LINK, watched="store.db-journal"),
    case("a journal beside a store of an earlier build in WAL mode",
         beside_kind(earlier_wal_kind(), "-journal",
                     bytes_of(journal_of(lambda fx: fx.good, "g.db"))),
         OLD_LISTED + CHANGED_THROUGH_LINK + [STORE_AND_LOCK], watched=None),
    case("a WAL beside the store",
         beside_kind(store_kind(), "-wal", bytes_of(lambda fx: open(os.path.join(
             EARLIER_STORES, "layout1-wal", "configuration.db-wal"), "rb").read())),
         OLD_LISTED + [(None, ["store.db", "store.db-wal"])] + CHANGED_THROUGH_LINK +
         [STORE_AND_LOCK], watched=None),
    case("FIFO in place of the journal", beside_kind(store_kind(), "-journal", fifo_in_place),
         CHANGED_THROUGH_LINK, watched="store.db-journal"),
    case("FIFO in place of the WAL", beside_kind(store_kind(), "-wal", fifo_in_place),
         CHANGED_THROUGH_LINK, watched="store.db-wal"),
    case("FIFO in place of an earlier store's WAL",
         beside_kind(earlier_wal_kind(), "-wal", fifo_in_place), broken(NOT_A_FILE)),
    case("FIFO a writer waits on in place of an earlier store's WAL",
         beside_kind(earlier_wal_kind(), "-wal", fifo_with_writer_in_place),
         broken(NOT_A_FILE) + [(fifo_never_opened,)]),
    case("directory in place of the WAL index", index_kind(folder_in_place),
         OLD_LISTED + CHANGED_THROUGH_LINK, watched="store.db-shm"),
    case("journal left where the store is gone",
         leftover_kind("-journal", journal_of(lambda fx: fx.good, "gone.db")), LEFTOVER),
    case("WAL left where the store is gone", leftover_kind("-wal", lambda fx: fx.wal_store[1]),
         LEFTOVER),
    case("store removed after changes", removed_kind,
         [(["-enum"], [], [], 0), (["-register", "New KSP", "new.dll", "New"], [], [], 0),
          (["-enum"], ["New KSP"], [], 0)], watched=None),
    case("store restored from a backup copied over it", restored_kind(shutil.copyfile),
         OLD_LISTED + CHANGED_THROUGH_LINK, watched=None),
    case("store restored from a backup renamed over it", restored_kind(os.rename),
         OLD_LISTED + CHANGED_THROUGH_LINK, watched=None),
    case("store copied right after a change", copied_kind,
         [(["-enum"], ["Old KSP", "New KSP"], [], 0)], watched=None),
    # Who may change the way to the store and the store itself: the caller and root only.
    case("store below a folder another account may write", below_open_folder_kind,
         unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
    case("way through a link in a folder another account may write", link_in_open_folder_kind,
         unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
    case("store in a folder another account may write", store_kind(0o644, 0o777),
         unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
    case("store in a folder its owner's private group may write", store_kind(0o644, 0o775),
         CHANGED_THROUGH_LINK, watched=None),
    case("store in a folder a shared group may write", shared_group_kind,
         unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=GIVES_AWAY),
    case("store another account owns", owned_by_other_kind(0o644),
         unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=GIVES_AWAY),
    case("store that all may write", store_kind(0o666), unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
    case("store in a sticky folder another account may write", store_kind(0o644, 0o1777),
         unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
    # An ACL's named entries may write where the mode shows only the owner's group; its mask, the
    # group bits of the mode, bounds them all.
    case("store in a folder an ACL lets another account write",
         access_list_kind(f"u:{NOBODY_ID}:rwx"), unchangeable(UNSAFE_FOLDER, ["Old KSP"]),
         needs=("ACLs",)),
    case("store in a folder an ACL lets another group write",
         access_list_kind(f"g:{NOBODY_ID}:rwx"), unchangeable(UNSAFE_FOLDER, ["Old KSP"]),
         needs=("ACLs",)),
    case("store in a folder its owner's private group and an ACL's other account may write",
         access_list_kind(f"u:{NOBODY_ID}:rwx", folder_mode=0o775),
         unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=("ACLs",)),
    case("store in a folder whose ACL's mask takes write from another account",
         access_list_kind(f"u:{NOBODY_ID}:rwx,m::r-x"), CHANGED_THROUGH_LINK, watched=None,
         needs=("ACLs",)),
    case("store an ACL lets another account write",
         access_list_kind(f"u:{NOBODY_ID}:rw-", on_store=True),
         unchangeable(UNSAFE_FOLDER, ["Old KSP"]), needs=("ACLs",)),
    # The owner's group is private only while the account files say no one else is in it.
    case("store in a folder of its owner's group, which /etc/group gives a second member",
         store_kind(0o644, 0o775), unchangeable(UNSAFE_FOLDER, ["Old KSP"]),
         runs=with_account_files(unedited, caller_group_shared),
         needs=("root to mount account files",)),
    case("store in a folder of its owner's group, another account's primary group too",
         store_kind(0o644, 0o775), unchangeable(UNSAFE_FOLDER, ["Old KSP"]),
         runs=with_account_files(caller_group_primary_for_another, unedited),
         needs=("root to mount account files",)),
    case("store in a folder its owner's private group may write, the account files mounted",
         store_kind(0o644, 0o775), CHANGED_THROUGH_LINK,
         runs=with_account_files(unedited, unedited), watched=None,
         needs=("root to mount account files",)),
    case("missing store at a path longer than the system names", long_path_kind,
         broken(TOO_LONG)),
    case("missing store at a path ending in a slash", trailing_slash_kind, broken(NAME_INVALID)),
] + [
    case(f"busy timeout {setting!r}", store_kind(), broken(INVALID),
         env={"CNG_STORE_BUSY_TIMEOUT": setting})
    for setting in ("abc", "3s", "-1", "2147483648", "4294967296", " 5")
] + [
    case("busy timeout at its largest", store_kind(), CHANGED_THROUGH_LINK,
         env={"CNG_STORE_BUSY_TIMEOUT": "2147483647"}, watched=None),
    case("read-only store", store_kind(0o444), refused(["Old KSP"]), runs=as_other),
    case("store in a read-only folder", callers_store_kind(0o555), refused(["Old KSP"]),
         runs=as_other),
    case("link in a read-only folder to a writable one", link_out_of_read_only_folder_kind,
         CHANGED_THROUGH_LINK, runs=as_other, watched="ro"),
    # Mounting takes a user namespace of its own, where "/" and every folder of root's are no
    # account's: a store below them is refused before its mount is seen.
    case("store on a read-only file system", store_kind(),
         unchangeable(WRITE_PROTECTED, ["Old KSP"]), runs=in_read_only_mount,
         needs=("root to see owners in a mount", "read-only mounts")),
    case("store of an earlier build, without WAL", file_kind(lambda fx: fx.rollback_mode),
         [(["-enum"], ["Contoso", "Fabrikam"], [], 0), (["-unregister", "CONTOSO"], [], [], 0),
          (["-enum"], ["Fabrikam"], [], 0), STORE_AND_LOCK], watched=None),
    case("store of an earlier build with a hot journal", own_hot_journal_kind,
         ROLLED_BACK + [STORE_AND_LOCK], watched=None),
    # A listing never writes: it reads the store as the journal rolls it back.
    case("store with a hot journal of its own, listed", own_hot_journal_kind,
         [(["-enum"], ["Contoso", "Fabrikam"], [], 0)]),
    # This build writes every store whole, its header true.
    case("store whose change counter and its valid-for copy differ", file_kind(counter_ahead),
         broken(CORRUPT)),
    case("missing store under a regular file", under_file_kind, [(["-enum"], [], [], 0)]),
    case("missing folder that cannot be made", missing_folder_kind, refused([]), runs=as_other),
    case("missing store, nothing to remove", missing_kind, FINDS_NOTHING),
    case("WAL index held by a writer that has not rebuilt it", held_kind(UNREBUILT_INDEX),
         OLD_LISTED),
    case("store without its WAL index", index_kind(nothing_in_place),
         OLD_LISTED + CHANGED_THROUGH_LINK, watched=None),
    case("FIFO in place of the WAL index", index_kind(fifo_in_place),
         OLD_LISTED + CHANGED_THROUGH_LINK, watched="store.db-shm"),
    case("store at a path with URI syntax in it", odd_path_kind,
         OLD_LISTED + CHANGED_THROUGH_LINK, watched=None),
]


def run_case(fx, row, folder):
    """Makes the row's store in folder and runs its steps; returns (passed, failed)."""
    # The case's files have the modes it gives them, whatever the caller's umask; the tool runs
    # under the caller's.
    umask = os.umask(0o022)
    try:
        store = row["make"](fx, folder)
        prefix = row["runs"](fx, folder)
    finally:
        os.umask(umask)
    kind = row["kind"]
    watch = None if row["watched"] is None else os.path.join(folder, row["watched"])
    before = snapshot(watch) if watch else None
    passed = failures = 0
    for step in row["steps"]:
        if callable(step[0]):
            # A check of its own once the steps before are done: what is wrong, or None.
            problem = step[0](fx, folder)
            if problem:
                failures += 1
                print(f"FAIL {kind}: {problem}")
            else:
                passed += 1
            continue
        if step[0] is None:
            # What the folder holds once the steps before are done.
            got = sorted(os.listdir(folder))
            if got != step[1]:
                failures += 1
                print(f"FAIL {kind}: the folder holds {got}, not {step[1]}")
            else:
                passed += 1
            continue
        args, stdout, stderr, status = step
        try:
            done = subprocess.run(prefix + [fx.program] + args, capture_output=True,
                                  timeout=BOUND, stdin=subprocess.DEVNULL,
                                  env=dict(os.environ, CNG_STORE=store, **row["env"]))
            got = (done.stdout.decode("latin-1").splitlines(),
                   done.stderr.decode("latin-1").splitlines(), done.returncode)
        except subprocess.TimeoutExpired:
            got = f"no end within {BOUND} s"
        unchanged = watch is None or snapshot(watch) == before
        if got != (stdout, stderr, status) or not unchanged:
            failures += 1
            print(f"FAIL {kind}: {args}\n  expected {(stdout, stderr, status)}\n"
                  f"  got      {got}" + ("" if unchanged else "\n  and files changed"))
        else:
            passed += 1
    return passed, failures


def main():
    failures = passed = kinds = 0
    skipped = []
    with tempfile.TemporaryDirectory(prefix="hostile-") as top:
        os.chmod(top, 0o755)
        umask = os.umask(0o022)
        fx = make_fixture(top, sys.argv[1])
        os.umask(umask)
        for row in CASES:
            unmet = [NEEDS[need][1] for need in row["needs"] if not NEEDS[need][0](fx)]
            if unmet:
                skipped.append(f"{row['kind']}: {unmet[0]}")
                continue
            kinds += 1
            folder = tempfile.mkdtemp(dir=top)
            os.chmod(folder, 0o755)
            try:
                done = run_case(fx, row, folder)
            finally:
                for holder in fx.holders:
                    holder.close() if isinstance(holder, socket.socket) else holder.kill()
                fx.holders.clear()
                for path, _, _ in os.walk(folder):
                    os.chmod(path, 0o755)
            passed += done[0]
            failures += done[1]
    print(f"hostile stores: {kinds} kinds tried")
    for reason in skipped:
        print("skipped:", reason)
    print(f"hostile stores: {passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
