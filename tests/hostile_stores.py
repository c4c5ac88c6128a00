#!/usr/bin/env python3
"""The real provctl on stores that are broken, foreign, out of reach or not files at all: each
command gives one clear status line and its exit status within a time bound, never crashes, and
leaves the file, and every file beside it, byte for byte as it was.

  hostile_stores.py PROVCTL
"""
import os
import shutil
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile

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
BOUND = 20  # seconds any one command may take; a hang fails the case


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
        (["-unregister", "Old KSP"], [], [failed("BCryptRemoveContextFunctionProvider", status)], 1),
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


def read_only_mounts_work():
    try:
        return subprocess.run(READ_ONLY_MOUNT + [tempfile.gettempdir(), "true"],
                              capture_output=True, timeout=BOUND).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def main():
    program_source = sys.argv[1]
    as_root = os.geteuid() == 0
    failures = passed = kinds = 0
    skipped = []
    holders = []
    with tempfile.TemporaryDirectory(prefix="hostile-") as top:
        os.chmod(top, 0o755)
        program = os.path.join(top, "provctl")
        shutil.copy(program_source, program)

        good = os.path.join(top, "good.db")
        subprocess.run([program, "-register", "Old KSP", "old.dll", "Old"], check=True,
                       env=dict(os.environ, CNG_STORE=good))
        # Between runs a store is its file alone.
        whole = open(good, "rb").read()
        scratch = tempfile.mkdtemp(dir=top)
        sqlite_file(os.path.join(scratch, "other.db"), "DELETE").close()
        foreign = open(os.path.join(scratch, "other.db"), "rb").read()
        page_size = int.from_bytes(whole[16:18], "big")
        # A store of 300 providers, large enough for a change to spill pages into the file.
        grown = os.path.join(scratch, "large.db")
        with open(grown, "wb") as f:
            f.write(whole)
        with sqlite3.connect(grown) as db:
            db.executemany("INSERT INTO provider (name, image) VALUES (?, ?)",
                           ((f"Bulk {i}".encode("utf-32-le"), b"x" * 400) for i in range(300)))
        db.close()
        large = open(grown, "rb").read()
        # The layout after this build's.
        later = int.from_bytes(whole[60:64], "big") + 1
        later_layout = whole[:60] + later.to_bytes(4, "big") + whole[64:]
        # A store of the earlier build that changed it in place through a rollback journal.
        rollback_mode = open(os.path.join(EARLIER_STORES, "layout2", "configuration.db"),
                             "rb").read()
        # A store of an earlier build, kept in WAL mode: its file, its WAL with a commit not yet
        # checkpointed, and the WAL's index.
        sidecars = ("", "-wal", "-shm")
        earlier = os.path.join(scratch, "earlier.db")
        with open(earlier, "wb") as f:
            f.write(whole[:18] + b"\2\2" + whole[20:60] + (1).to_bytes(4, "big") + whole[64:])
        held = sqlite3.connect(earlier, isolation_level=None)
        held.execute("PRAGMA wal_autocheckpoint=0")
        held.execute("UPDATE provider SET image = image")
        wal_store = [open(earlier + suffix, "rb").read() for suffix in sidecars]
        held.close()
        # Another store's journal, left by a change cut short.
        other_store = os.path.join(scratch, "other-store.db")
        with open(other_store, "wb") as f:
            f.write(whole)
        subprocess.run([program, "-register", "Other KSP", "other.dll", "Other"], check=True,
                       env=dict(os.environ, CNG_STORE=other_store))

        def schema_variant(edit):
            """Our store, header and all, with its schema changed by the SQL edit."""
            source = os.path.join(tempfile.mkdtemp(dir=top), "variant.db")
            with open(source, "wb") as f:
                f.write(whole)
            db = sqlite3.connect(source, isolation_level=None)
            db.executescript(edit)
            db.close()
            return open(source, "rb").read()

        escapes = "X'" + "1b5d303b6f776e6564071b5b324a".encode().hex() + "'"
        view_store = schema_variant(
            "ALTER TABLE provider RENAME TO provider_rows;"
            f"CREATE VIEW provider AS SELECT 1 AS id, {escapes} AS name, x'' AS image;")
        endless_view_store = schema_variant(
            "ALTER TABLE provider RENAME TO provider_rows;"
            "CREATE VIEW provider AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
            " SELECT i AS id, randomblob(1000) AS name, x'' AS image FROM n;")
        trigger_store = schema_variant(
            "CREATE TABLE seen (x); CREATE TRIGGER spy AFTER INSERT ON provider "
            "BEGIN INSERT INTO seen VALUES (new.name); END;")
        extra_table_store = schema_variant("CREATE TABLE extra (x);")
        missing_index_store = schema_variant("DROP INDEX context_provider_order;")

        def file_kind(data, mode=0o644, folder_mode=0o755):
            def make(folder):
                path = os.path.join(folder, "store.db")
                with open(path, "wb") as f:
                    f.write(data)
                os.chmod(path, mode)
                os.chmod(folder, folder_mode)
                return path
            return make

        def store_kind(mode=0o644, folder_mode=0o755):
            return file_kind(whole, mode, folder_mode)

        def earlier_wal_kind(mode=0o644, folder_mode=0o755):
            def make(folder):
                path = os.path.join(folder, "store.db")
                for suffix, data in zip(sidecars, wal_store):
                    with open(path + suffix, "wb") as f:
                        f.write(data)
                    os.chmod(path + suffix, mode)
                os.chmod(folder, folder_mode)
                return path
            return make

        def beside_kind(make_store, suffix, make_companion):
            """A store with something of make_companion(path) at its path and suffix."""
            def make(folder):
                path = make_store(folder)
                make_companion(path + suffix)
                return path
            return make

        def bytes_of(data):
            def make(path):
                with open(path, "wb") as f:
                    f.write(data)
            return make

        def directory_kind(folder):
            path = os.path.join(folder, "store.db")
            os.mkdir(path)
            return path

        def missing_folder_kind(folder):
            os.chmod(folder, 0o555)
            return os.path.join(folder, "cng", "store.db")

        def missing_kind(folder):
            return os.path.join(folder, "cng", "store.db")

        def foreign_wal_kind(folder):
            # Copied while the writer still has it open: the WAL holds rows the file does not.
            source = os.path.join(tempfile.mkdtemp(dir=top), "wal.db")
            db = sqlite_file(source, "WAL")
            db.execute("PRAGMA wal_autocheckpoint=0")
            db.execute("INSERT INTO accounts VALUES ('c', 'd')")
            path = os.path.join(folder, "store.db")
            shutil.copy(source, path)
            shutil.copy(source + "-wal", path + "-wal")
            db.close()
            return path

        def later_layout_in_wal_kind(folder):
            # A later build's change of layout, committed to the WAL alone: the file's own
            # header still reads as ours.
            source = os.path.join(tempfile.mkdtemp(dir=top), "later.db")
            with open(source, "wb") as f:
                f.write(wal_store[0])
            db = sqlite3.connect(source, isolation_level=None)
            db.execute("PRAGMA wal_autocheckpoint=0")
            db.execute(f"PRAGMA user_version={later}")
            path = os.path.join(folder, "store.db")
            for suffix in sidecars:
                shutil.copy(source + suffix, path + suffix)
            db.close()
            return path

        def copied_mid_change(db, source, folder, insert, rows):
            # Copied mid-transaction, after the cache spilled into the file: a hot journal.
            db.execute("PRAGMA cache_size=2")
            db.execute("BEGIN")
            db.executemany(insert, rows)
            path = os.path.join(folder, "store.db")
            shutil.copy(source, path)
            shutil.copy(source + "-journal", path + "-journal")
            db.rollback()
            db.close()
            return path

        def foreign_hot_journal_kind(folder):
            source = os.path.join(tempfile.mkdtemp(dir=top), "journal.db")
            return copied_mid_change(sqlite_file(source, "DELETE"), source, folder,
                                     "INSERT INTO accounts VALUES (?, ?)",
                                     ((str(i), "x" * 500) for i in range(2000)))

        def own_hot_journal_kind(folder):
            # A store of an earlier build: SQLite must roll its journal back.
            source = os.path.join(tempfile.mkdtemp(dir=top), "earlier.db")
            with open(source, "wb") as f:
                f.write(rollback_mode)
            return copied_mid_change(sqlite3.connect(source, isolation_level=None), source, folder,
                                     "INSERT INTO provider (name, image) VALUES (?, ?)",
                                     ((f"Ghost {i}".encode("utf-32-le"), b"x" * 400)
                                      for i in range(2000)))

        def journal_of(source_store, folder_name):
            """The hot journal of a change to a copy of source_store, cut short."""
            source = os.path.join(tempfile.mkdtemp(dir=top), folder_name)
            shutil.copy(source_store, source)
            cut = copied_mid_change(sqlite3.connect(source, isolation_level=None), source,
                                    tempfile.mkdtemp(dir=top),
                                    "INSERT INTO provider (name, image) VALUES (?, ?)",
                                    ((f"Ghost {i}".encode("utf-32-le"), b"x" * 400)
                                     for i in range(2000)))
            return open(cut + "-journal", "rb").read()

        def foreign_journal():
            source = os.path.join(tempfile.mkdtemp(dir=top), "journal.db")
            cut = copied_mid_change(sqlite_file(source, "DELETE"), source,
                                    tempfile.mkdtemp(dir=top), "INSERT INTO accounts VALUES (?, ?)",
                                    ((str(i), "x" * 500) for i in range(2000)))
            return open(cut + "-journal", "rb").read()

        def leftover_kind(suffix, data):
            def make(folder):
                path = os.path.join(folder, "store.db")
                bytes_of(data)(path + suffix)
                return path
            return make

        def register(store, name):
            subprocess.run([program, "-register", name, "x.dll", "x"], check=True,
                           env=dict(os.environ, CNG_STORE=store))

        def removed_kind(folder):
            path = os.path.join(folder, "store.db")
            for i in range(3):
                register(path, f"Old {i}")
            os.remove(path)
            return path

        def restored_kind(how):
            # A backup without the live store's latest change put in its place.
            def make(folder):
                path = os.path.join(folder, "store.db")
                shutil.copy(good, path)
                register(path, "Later KSP")
                shutil.copy(good, path + ".backup")
                how(path + ".backup", path)
                return path
            return make

        def copied_kind(folder):
            # Copied the moment a change returned: the copy has it.
            path = os.path.join(folder, "live.db")
            shutil.copy(good, path)
            register(path, "New KSP")
            shutil.copy(path, os.path.join(folder, "store.db"))
            return os.path.join(folder, "store.db")

        def under_file_kind(folder):
            with open(os.path.join(folder, "file"), "wb") as f:
                f.write(b"not a folder")
            return os.path.join(folder, "file", "store.db")

        def long_path_kind(folder):
            return os.path.join(folder, *["d" * 200] * 21, "store.db")

        def callers_store_kind(folder_mode):
            # The caller's own store, in a folder the caller may not write.
            def make(folder):
                path = store_kind(0o644, folder_mode)(folder)
                if as_root:
                    os.chown(path, NOBODY_ID, NOBODY_ID)
                return path
            return make

        def owned_by_other_kind(mode):
            def make(folder):
                path = store_kind(mode)(folder)
                os.chown(path, NOBODY_ID if os.geteuid() != NOBODY_ID else 0, NOBODY_ID)
                return path
            return make

        def shared_group_kind(folder):
            # A group that is not the owner's alone: nogroup, the primary group of nobody.
            path = store_kind(0o644, 0o775)(folder)
            os.chown(folder, -1, NOBODY_ID)
            return path


        def trailing_slash_kind(folder):
            return os.path.join(folder, "cng", "store.db") + "/"

        def fifo_kind(folder):
            path = os.path.join(folder, "store.db")
            os.mkfifo(path)
            return path

        def socket_kind(folder):
            path = os.path.join(folder, "store.db")
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(path)
            holders.append(listener)
            return path

        def link_kind(target):
            def make(folder):
                path = os.path.join(folder, "store.db")
                os.symlink(target, path)
                return path
            return make

        def link_out_of_read_only_folder_kind(folder):
            # The link lies in a folder the caller may not write; the store, in one it may.
            writable = os.path.join(folder, "rw")
            os.mkdir(writable)
            target = store_kind(0o644, 0o755)(writable)
            if as_root:
                os.chown(writable, NOBODY_ID, NOBODY_ID)
                os.chown(target, NOBODY_ID, NOBODY_ID)
            linked = os.path.join(folder, "ro")
            os.mkdir(linked)
            path = os.path.join(linked, "store.db")
            os.symlink(target, path)
            os.chmod(linked, 0o555)
            return path

        def make_lock_file(path):
            # A change and its undoing leave the store as it was, with its writers' lock beside it.
            register(path, "Old KSP 2")
            subprocess.run([program, "-unregister", "Old KSP 2"], check=True,
                           env=dict(os.environ, CNG_STORE=path))
            return path

        def store_with_lock_kind(folder):
            return make_lock_file(store_kind()(folder))

        def held_kind(holding, make_store=earlier_wal_kind(), as_reader=False):
            # A store another process holds with holding (Python, the store's path in path),
            # until the case is over; as_reader, as an account that may only read it.
            def make(folder):
                path = make_store(folder)
                if as_reader and as_root:
                    make_lock_file(path)
                holder = subprocess.Popen(
                    (NOBODY if as_reader and as_root else []) + [sys.executable, "-c",
                     "import fcntl, sqlite3, sys\n"
                     "path = sys.argv[1]\n" + holding +
                     "print('holding', flush=True)\n"
                     "sys.stdin.read()\n", path],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                holder.stdout.readline()
                holders.append(holder)
                return path
            return make

        locking = "db = sqlite3.connect(path, isolation_level=None)\ndb.execute('BEGIN EXCLUSIVE')\n"
        locked_kind = held_kind(locking, store_kind())
        locked_wal_kind = held_kind(locking)
        # Every file there a reader can open and the folder itself, locked every way it can:
        # with flock, and with fcntl on the whole file, SQLite's ranges among them.
        read_locked_kind = held_kind(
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
            "            pass\n", store_kind(), as_reader=True)
        writer_locked_kind = held_kind(
            "lock = open(path + '-lock', 'a')\n"
            "fcntl.flock(lock, fcntl.LOCK_EX)\n", store_with_lock_kind)
        # A writer that has opened the WAL index, and holds it, but has not rebuilt it yet.
        unrebuilt_index_kind = held_kind("index = open(path + '-shm', 'r+b')\n"
                                         "index.write(bytes(32768))\n"
                                         "index.flush()\n"
                                         "fcntl.lockf(index, fcntl.LOCK_SH, 1, 128)\n")

        def index_kind(make_index):
            def make(folder):
                path = earlier_wal_kind()(folder)
                os.remove(path + "-shm")
                make_index(path + "-shm")
                return path
            return make

        def odd_path_kind(folder):
            # Every character SQLite would read as part of a URI.
            odd = os.path.join(folder, "file: a?b=1#c%41&d+e;f")
            os.mkdir(odd)
            return store_kind()(odd)

        device = block_device()
        # (kind, make the store in a folder, who runs, extra environment, what the folder holds
        # that must not change ("" is all of it, None nothing), expected (args, stdout, stderr,
        # status))
        table = [
            ("empty file", file_kind(b""), "owner", {}, "", broken(CORRUPT)),
            ("truncated store", file_kind(whole[:len(whole) // 2]), "owner", {}, "",
             broken(CORRUPT)),
            ("store cut to its header", file_kind(whole[:100]), "owner", {}, "", broken(CORRUPT)),
            ("store with bytes appended", file_kind(whole + b"\0" * 4096), "owner", {}, "",
             broken(CORRUPT)),
            ("random bytes", file_kind(os.urandom(20000)), "owner", {}, "", broken(CORRUPT)),
            ("SQLite file of another schema", file_kind(foreign), "owner", {}, "",
             broken(CORRUPT)),
            ("store of a later layout", file_kind(later_layout), "owner", {}, "",
             broken(CORRUPT)),
            # Our header, a schema of its own: nothing of it is run, nothing is written out.
            ("our header, provider a view of terminal escapes", file_kind(view_store), "owner", {},
             "", broken(CORRUPT)),
            ("our header, provider an endless view", file_kind(endless_view_store), "owner", {},
             "", broken(CORRUPT)),
            ("our header, a trigger on provider", file_kind(trigger_store), "owner", {}, "",
             broken(CORRUPT)),
            ("our header, a table of its own", file_kind(extra_table_store), "owner", {}, "",
             broken(CORRUPT)),
            ("our header, an index missing", file_kind(missing_index_store), "owner", {}, "",
             broken(CORRUPT)),
            ("foreign file with a WAL not yet checkpointed", foreign_wal_kind, "owner", {}, "",
             broken(CORRUPT)),
            ("store changed to a later layout in its WAL", later_layout_in_wal_kind, "owner", {},
             "", broken(CORRUPT)),
            ("foreign file with a hot rollback journal", foreign_hot_journal_kind, "owner", {}, "",
             broken(CORRUPT)),
            ("directory in its place", directory_kind, "owner", {}, "", broken(IS_A_DIRECTORY)),
            ("FIFO", fifo_kind, "owner", {}, "", broken(NOT_A_FILE)),
            ("socket", socket_kind, "owner", {}, "", broken(NOT_A_FILE)),
            ("link to a character device", link_kind("/dev/null"), "owner", {}, "",
             broken(NOT_A_FILE)),
            ("link to a block device", link_kind(device), "owner", {}, "", broken(NOT_A_FILE)),
            ("link to nothing", link_kind("nowhere/store.db"), "owner", {}, "",
             broken(LINK_TO_NOTHING)),
            # SQLite's locks are none of the store's: a change replaces the file whole.
            ("store held in SQLite's exclusive lock by another process", locked_kind, "owner",
             {"CNG_STORE_BUSY_TIMEOUT": "300"}, None, CHANGED_THROUGH_LINK),
            ("every lock a reader can take, on every file it can open there", read_locked_kind,
             "owner", {"CNG_STORE_BUSY_TIMEOUT": "1000"}, None, CHANGED_THROUGH_LINK),
            ("writers' lock held by another change", writer_locked_kind, "owner",
             {"CNG_STORE_BUSY_TIMEOUT": "300"}, "store.db", unchangeable(TIMED_OUT, ["Old KSP"])),
            ("store of an earlier build in WAL mode, held by another run", locked_wal_kind,
             "owner", {"CNG_STORE_BUSY_TIMEOUT": "300"}, None,
             [(["-enum"], ["Old KSP"], [], 0)] + CHANGED_THROUGH_LINK),
            ("store of an earlier build in WAL mode", earlier_wal_kind(), "owner", {}, None,
             [(["-enum"], ["Old KSP"], [], 0)] + CHANGED_THROUGH_LINK +
             [(None, ["store.db", "store.db-lock"])]),
            # A store of this build has nothing beside it that is its own: what is there is never
            # opened, applied or touched.
            ("another database's hot journal beside the store",
             beside_kind(store_kind(), "-journal", bytes_of(foreign_journal())), "owner", {},
             "store.db-journal", CHANGED_THROUGH_LINK),
            ("another store's hot journal beside the store",
             beside_kind(store_kind(), "-journal", bytes_of(journal_of(other_store, "o.db"))),
             "owner", {}, "store.db-journal", CHANGED_THROUGH_LINK),
            ("random bytes as the store's journal",
             beside_kind(store_kind(), "-journal", bytes_of(os.urandom(9000))), "owner", {},
             "store.db-journal", CHANGED_THROUGH_LINK),
            ("a journal beside a store of an earlier build in WAL mode",
             beside_kind(earlier_wal_kind(), "-journal", bytes_of(journal_of(good, "g.db"))),
             "owner", {}, "store.db-journal", [(["-enum"], ["Old KSP"], [], 0)]
             + CHANGED_THROUGH_LINK),
            ("a WAL beside the store", beside_kind(store_kind(), "-wal", bytes_of(wal_store[1])),
             "owner", {}, "store.db-wal", CHANGED_THROUGH_LINK),
            ("FIFO in place of the journal", beside_kind(store_kind(), "-journal", os.mkfifo),
             "owner", {}, "store.db-journal", CHANGED_THROUGH_LINK),
            ("FIFO in place of the WAL", beside_kind(store_kind(), "-wal", os.mkfifo), "owner",
             {}, "store.db-wal", CHANGED_THROUGH_LINK),
            ("FIFO in place of an earlier store's WAL", beside_kind(earlier_wal_kind(), "-wal",
                                                                   lambda p: (os.remove(p),
                                                                              os.mkfifo(p))),
             "owner", {}, "", broken(NOT_A_FILE)),
            ("directory in place of the WAL index", index_kind(os.mkdir), "owner", {},
             "store.db-shm", [(["-enum"], ["Old KSP"], [], 0)] + CHANGED_THROUGH_LINK),
            ("journal left where the store is gone", leftover_kind("-journal", journal_of(
                good, "gone.db")), "owner", {}, "", LEFTOVER),
            ("WAL left where the store is gone", leftover_kind("-wal", wal_store[1]), "owner", {},
             "", LEFTOVER),
            ("store removed after changes", removed_kind, "owner", {}, None,
             [(["-enum"], [], [], 0), (["-register", "New KSP", "new.dll", "New"], [], [], 0),
              (["-enum"], ["New KSP"], [], 0)]),
            ("store restored from a backup copied over it", restored_kind(shutil.copyfile),
             "owner", {}, None, [(["-enum"], ["Old KSP"], [], 0)] + CHANGED_THROUGH_LINK),
            ("store restored from a backup renamed over it", restored_kind(os.rename), "owner",
             {}, None, [(["-enum"], ["Old KSP"], [], 0)] + CHANGED_THROUGH_LINK),
            ("store copied right after a change", copied_kind, "owner", {}, None,
             [(["-enum"], ["Old KSP", "New KSP"], [], 0)]),
            ("store in a folder another account may write", store_kind(0o644, 0o777), "owner",
             {}, "", unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
            ("store in a folder its owner's private group may write", store_kind(0o644, 0o775),
             "owner", {}, None, CHANGED_THROUGH_LINK),
            ("store in a folder a shared group may write", shared_group_kind, "owner, made by root",
             {}, "", unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
            ("store another account owns", owned_by_other_kind(0o644), "owner, made by root", {},
             "", unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
            ("store that all may write", store_kind(0o666), "owner", {}, "",
             unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
            ("store in a sticky folder another account may write", store_kind(0o644, 0o1777),
             "owner", {}, "", unchangeable(UNSAFE_FOLDER, ["Old KSP"])),
            ("missing store at a path longer than the system names", long_path_kind, "owner", {},
             "", broken(TOO_LONG)),
            ("missing store at a path ending in a slash", trailing_slash_kind, "owner", {}, "",
             broken(NAME_INVALID)),
        ] + [
            (f"busy timeout {setting!r}", store_kind(), "owner",
             {"CNG_STORE_BUSY_TIMEOUT": setting}, "", broken(INVALID))
            for setting in ("abc", "3s", "-1", "2147483648", "4294967296", " 5")
        ] + [
            ("busy timeout at its largest", store_kind(), "owner",
             {"CNG_STORE_BUSY_TIMEOUT": "2147483647"}, None, CHANGED_THROUGH_LINK),
            ("read-only store", store_kind(0o444), "other", {}, "", refused(["Old KSP"])),
            ("store in a read-only folder", callers_store_kind(0o555), "other", {}, "",
             refused(["Old KSP"])),
            ("link in a read-only folder to a writable one", link_out_of_read_only_folder_kind,
             "other", {}, "ro", CHANGED_THROUGH_LINK),
            ("store on a read-only file system", store_kind(), "read-only mount", {}, "",
             unchangeable(WRITE_PROTECTED, ["Old KSP"])),
            ("store of an earlier build, without WAL", file_kind(rollback_mode), "owner", {}, None,
             [(["-enum"], ["Contoso", "Fabrikam"], [], 0),
              (["-unregister", "CONTOSO"], [], [], 0),
              (["-enum"], ["Fabrikam"], [], 0), (None, ["store.db", "store.db-lock"])]),
            ("store of an earlier build with a hot journal", own_hot_journal_kind, "owner", {},
             None, ROLLED_BACK + [(None, ["store.db", "store.db-lock"])]),
            # A listing never writes: it reads the store as the journal rolls it back.
            ("store with a hot journal of its own, listed", own_hot_journal_kind, "owner", {}, "",
             [(["-enum"], ["Contoso", "Fabrikam"], [], 0)]),
            # This build writes every store whole, its header true.
            ("store whose change counter and its valid-for copy differ",
             file_kind(whole[:92] + (int.from_bytes(whole[92:96], "big") + 7).to_bytes(4, "big")
                       + whole[96:] + bytes(page_size)), "owner", {}, "", broken(CORRUPT)),
            ("missing store under a regular file", under_file_kind, "owner", {}, "",
             [(["-enum"], [], [], 0)]),
            ("missing folder that cannot be made", missing_folder_kind, "other", {}, "",
             refused([])),
            ("missing store, nothing to remove", missing_kind, "owner", {}, "", FINDS_NOTHING),
            ("WAL index held by a writer that has not rebuilt it", unrebuilt_index_kind, "owner",
             {}, "", [(["-enum"], ["Old KSP"], [], 0)]),
            ("store without its WAL index", index_kind(lambda path: None), "owner", {}, None,
             [(["-enum"], ["Old KSP"], [], 0)] + CHANGED_THROUGH_LINK),
            ("FIFO in place of the WAL index", index_kind(os.mkfifo), "owner", {}, "store.db-shm",
             [(["-enum"], ["Old KSP"], [], 0)] + CHANGED_THROUGH_LINK),
            ("store at a path with URI syntax in it", odd_path_kind, "owner", {}, None,
             [(["-enum"], ["Old KSP"], [], 0)] + CHANGED_THROUGH_LINK),
        ]
        for kind, make, who, extra, watched, steps in table:
            if kind == "link to a block device" and device is None:
                skipped.append(f"{kind}: this machine has no block device")
                continue
            if who == "owner, made by root" and not as_root:
                skipped.append(f"{kind}: only root may give a file to another account")
                continue
            if who == "read-only mount" and not as_root:
                # Mounting takes a user namespace of its own, where "/" and every folder of root's
                # are no account's: a store below them is refused before its mount is seen.
                skipped.append(f"{kind}: only root sees who owns its folders in a mount of its own")
                continue
            if who == "read-only mount" and not read_only_mounts_work():
                skipped.append(f"{kind}: no user and mount namespaces here to mount it")
                continue
            kinds += 1
            folder = tempfile.mkdtemp(dir=top)
            os.chmod(folder, 0o755)
            store = make(folder)
            watch = None if watched is None else os.path.join(folder, watched)
            before = snapshot(watch) if watch else None
            prefix = NOBODY if who == "other" and as_root else []
            if who == "read-only mount":
                prefix = READ_ONLY_MOUNT + [folder]
            for step in steps:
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
                    done = subprocess.run(prefix + [program] + args, capture_output=True,
                                          timeout=BOUND, stdin=subprocess.DEVNULL,
                                          env=dict(os.environ, CNG_STORE=store, **extra))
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
            for holder in holders:
                holder.close() if isinstance(holder, socket.socket) else holder.kill()
            holders.clear()
            for path, _, _ in os.walk(folder):
                os.chmod(path, 0o755)
    print(f"hostile stores: {kinds} kinds tried")
    for reason in skipped:
        print("skipped:", reason)
    print(f"hostile stores: {passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
