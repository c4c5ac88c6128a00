#!/usr/bin/env python3
"""Power cut at every point of a series of provctl runs. Each run's file-system calls are recorded
with strace; a model of the disk replays them and, after every call, keeps only what a power cut
would leave: a file's bytes as of its last sync, and a name (made, linked, renamed or removed) as of
its folder's last sync; and, as a kill would leave it, everything written so far. Each state is
laid down anew and opened as the next run would: it must pass SQLite's integrity check, every run
that had ended must be there, the run cut short is there as a whole number of its calls, and
nothing else is; provctl -enum, as the caller and (under root) as another account, lists what it
holds, and the next change goes through.

  power_loss.py PROVCTL
"""
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader  # noqa: E402
from constants import NOBODY  # noqa: E402
from sanitizers import without_leak_check  # noqa: E402
from verdict import tally  # noqa: E402

without_leak_check()

CALLS = ("openat,write,pwrite64,fsync,fdatasync,ftruncate,unlink,unlinkat,link,linkat,rename,"
         "renameat,renameat2,mkdir,mkdirat,close")
# The runs, and the state each of its platform calls leaves, in order: (registered, listed in
# KEY_STORAGE) for the name it is about.
RUNS = [
    (["-register", "A KSP", "a.dll", "A"], [(True, False), (True, True)]),
    (["-register", "B KSP", "b.dll", "B"], [(True, False), (True, True)]),
    (["-unregister", "A KSP"], [(True, False), (False, False)]),
    (["-register", "C KSP", "c.dll", "C"], [(True, False), (True, True)]),
    (["-unregister", "B KSP"], [(True, False), (False, False)]),
]

STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')
FD = re.compile(r"^(-?\d+)<((?:\\x[0-9a-f]{2})*)>")


def text(escaped):
    return bytes.fromhex(escaped.replace("\\x", "")).decode("utf-8", "surrogateescape")


def at_path(folder, name):
    """The path a call names by a folder's descriptor (or AT_FDCWD) and a name in it."""
    path = text(STRING.search(name).group(1))
    match = FD.match(folder)
    if path.startswith("/") or not match:
        return path
    return os.path.normpath(os.path.join(text(match.group(2)), path))


def arguments(line):
    """The call's name, its arguments as raw text split at top-level commas, and its result."""
    name, rest = line.split("(", 1)
    body, result = re.match(r"^(.*)\)\s+=\s+(.*)$", rest).groups()
    parts, depth, start = [], 0, 0
    for i, c in enumerate(body):
        if c in "[{":
            depth += 1
        elif c in "]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(body[start:i].strip())
            start = i + 1
    parts.append(body[start:].strip())
    return name, parts, result.split()[0]


class Disk:
    """Files by inode: their bytes now and as last synced; names now and as last synced."""

    def __init__(self, top):
        self.top = top
        self.bytes, self.synced = {}, {}
        self.names, self.durable = {}, {}
        self.folders = {top}
        self.fds, self.offsets = {}, {}
        self.next_inode = 0

    def new_inode(self):
        self.next_inode += 1
        self.bytes[self.next_inode] = bytearray()
        self.synced[self.next_inode] = bytearray()
        return self.next_inode

    def mine(self, path):
        return path == self.top or path.startswith(self.top + "/")

    def apply(self, line):
        name, args, result = arguments(line)
        if result.startswith("-1"):
            return
        if name == "openat":
            path = at_path(args[0], args[1])
            fd = int(FD.match(result).group(1))
            if not self.mine(path):
                return
            if "O_TMPFILE" in args[2]:
                self.fds[fd] = self.new_inode()
            elif path in self.folders or "O_DIRECTORY" in args[2]:
                self.fds[fd] = ("folder", path)
            else:
                if path not in self.names:
                    self.names[path] = self.new_inode()
                if "O_TRUNC" in args[2]:
                    self.bytes[self.names[path]] = bytearray()
                self.fds[fd] = self.names[path]
            self.offsets[fd] = 0
        elif name in ("mkdir", "mkdirat"):
            path = at_path(args[0], args[1]) if name == "mkdirat" else at_path("", args[0])
            if self.mine(path):
                self.folders.add(path)
                self.names[path] = "folder"
        elif name in ("write", "pwrite64"):
            fd = int(FD.match(args[0]).group(1))
            if fd not in self.fds:
                return
            data = bytes.fromhex(STRING.match(args[1]).group(1).replace("\\x", ""))
            at = int(args[3]) if name == "pwrite64" else self.offsets[fd]
            content = self.bytes[self.fds[fd]]
            if len(content) < at:
                content.extend(bytes(at - len(content)))
            content[at:at + len(data)] = data
            if name == "write":
                self.offsets[fd] = at + len(data)
        elif name == "ftruncate":
            fd = int(FD.match(args[0]).group(1))
            if fd in self.fds:
                content = self.bytes[self.fds[fd]]
                size = int(args[1])
                del content[size:]
                content.extend(bytes(size - len(content)))
        elif name in ("fsync", "fdatasync"):
            fd = int(FD.match(args[0]).group(1))
            target = self.fds.get(fd)
            if isinstance(target, tuple):
                folder = target[1]
                for path in [p for p in self.durable if os.path.dirname(p) == folder]:
                    del self.durable[path]
                for path, inode in self.names.items():
                    if os.path.dirname(path) == folder:
                        self.durable[path] = inode
            elif target is not None:
                self.synced[target] = bytearray(self.bytes[target])
        elif name in ("unlink", "unlinkat"):
            path = at_path(args[0], args[1]) if name == "unlinkat" else at_path("", args[0])
            self.names.pop(path, None)
        elif name in ("link", "linkat", "rename", "renameat", "renameat2"):
            if name in ("renameat", "renameat2"):
                paths = [at_path(args[0], args[1]), at_path(args[2], args[3])]
            else:
                paths = [text(m.group(1)) for m in STRING.finditer(", ".join(args))]
            target = paths[-1]
            if not self.mine(target):
                return
            if name == "linkat" and "AT_EMPTY_PATH" in args[-1]:
                self.names[target] = self.fds[int(FD.match(args[0]).group(1))]
            elif paths[0].startswith("/proc/self/fd/"):
                self.names[target] = self.fds[int(paths[0].rsplit("/", 1)[1])]
            elif name.startswith("rename"):
                self.names[target] = self.names.pop(paths[0])
            else:
                self.names[target] = self.names[paths[0]]
        elif name == "close":
            fd = int(FD.match(args[0]).group(1))
            self.fds.pop(fd, None)

    def after_kill(self):
        """What a kill now leaves: every name and every byte written, synced or not."""
        left = {}
        for path, inode in sorted(self.names.items()):
            left[path] = "folder" if inode == "folder" else bytes(self.bytes[inode])
        return left

    def after_power_cut(self):
        """What a power cut now leaves: only names whose folders are there, and synced bytes."""
        left = {}
        for path, inode in sorted(self.durable.items()):
            folder = os.path.dirname(path)
            if folder != self.top and self.durable.get(folder) != "folder":
                continue
            left[path] = "folder" if inode == "folder" else bytes(self.synced[inode])
        return left


def lay_down(state, top, into):
    """The state's files and folders, with the modes the tool gives them whatever the umask:
    the model keeps no modes, and a store others may write is rightly refused."""
    for path, content in state.items():
        where = os.path.join(into, os.path.relpath(path, top))
        if content == "folder":
            os.makedirs(where, exist_ok=True)
            os.chmod(where, 0o755)
        else:
            os.makedirs(os.path.dirname(where), exist_ok=True)
            with open(where, "wb") as f:
                f.write(content)
            # The writers' lock is made 0600: one others could open is rightly refused too.
            os.chmod(where, 0o600 if where.endswith("-lock") else 0o644)


def observed(store):
    """(registered, in KEY_STORAGE) of every name in the store as the next run would open it."""
    if not os.path.exists(store):
        return {}, None
    try:
        return read(store)
    except sqlite3.Error as error:
        return None, f"the store does not open: {error}"


def read(store):
    integrity = store_reader.integrity(store)
    if integrity != "ok":
        return None, f"integrity check: {integrity}"
    registrations = store_reader.registrations(store)
    for name, registration in registrations.items():
        if not store_reader.whole(registration, name.split()[0].lower() + ".dll",
                                  name.split()[0]):
            return None, f"torn registration of {name}: {registration}"
    return store_reader.state(store), None


def listed_by_tool(program, store, as_other):
    """What provctl -enum lists on the store, as the caller or as another account, or the problem."""
    prefix = NOBODY if as_other else []
    done = subprocess.run(prefix + [program, "-enum"], env=dict(os.environ, CNG_STORE=store),
                          capture_output=True, timeout=20)
    if done.returncode != 0 or done.stderr:
        return None, f"-enum{' as another account' if as_other else ''}: exit {done.returncode}, " \
                     f"{done.stderr!r}"
    return done.stdout.decode("latin-1").splitlines(), None


def main():
    program = sys.argv[1]
    as_root = os.geteuid() == 0
    with tempfile.TemporaryDirectory(prefix="power-loss-") as top:
        os.chmod(top, 0o755)
        work = os.path.join(top, "disk")
        os.mkdir(work)
        store = os.path.join(work, "cng", "store.db")
        lines = []
        for number, (args, _) in enumerate(RUNS):
            trace = os.path.join(top, f"trace-{number}")
            done = subprocess.run(["strace", "-qq", "-y", "-xx", "-s", "10000000", "-e",
                                   "trace=" + CALLS, "-o", trace, program] + args,
                                  env=dict(os.environ, CNG_STORE=store), capture_output=True)
            if done.returncode != 0:
                print(f"FAIL {args} ended with {done.returncode}: {done.stderr!r}")
                return 1
            with open(trace, encoding="latin-1") as f:
                lines += [(number, line.rstrip("\n")) for line in f
                          if not line.startswith(("+++", "---"))]
        disk = Disk(work)
        seen = set()
        checked = failures = 0

        def check(where, allowed):
            nonlocal checked, failures
            for how, state in (("power cut", disk.after_power_cut()), ("kill", disk.after_kill())):
                key = repr((sorted(state.items()), allowed))
                if key in seen:
                    continue
                seen.add(key)
                checked += 1
                check_state(f"{how} {where}", state, allowed)

        def check_state(where, state, allowed):
            nonlocal failures
            with tempfile.TemporaryDirectory(dir=top) as cut:
                os.chmod(cut, 0o755)
                lay_down(state, work, cut)
                cut_store = os.path.join(cut, "cng", "store.db")
                got, problem = observed(cut_store)
                # What the tool itself lists there, for its caller and for anyone else, is what
                # the store holds; and the next change goes through.
                for as_other in [False] + ([True] if as_root else []):
                    if problem is None and got is not None:
                        names, problem = listed_by_tool(program, cut_store, as_other)
                        registered = sorted(n for n, (r, _) in got.items() if r)
                        if problem is None and sorted(names) != registered:
                            problem = f"-enum lists {names}, the store holds {registered}"
                if problem is None:
                    done = subprocess.run([program, "-register", "Next KSP", "next.dll", "Next"],
                                          env=dict(os.environ, CNG_STORE=cut_store),
                                          capture_output=True, timeout=20)
                    if done.returncode != 0:
                        problem = f"the next change failed: {done.stderr!r}"
            if problem or got not in allowed:
                failures += 1
                if failures <= 5:
                    print(f"FAIL {where}: {problem or got}, expected one of {allowed}")

        before = {}
        check("before the first run", [before])
        for number, (args, states) in enumerate(RUNS):
            # A run cut short may have got through any whole number of its calls.
            allowed = store_reader.states_along(before, [(args[1], state) for state in states])
            for line in [line for run, line in lines if run == number]:
                disk.apply(line)
                check(f"in {args} after {line[:60]}", allowed)
            before = allowed[-1]
            check(f"after {args} ended", [before])
    print(f"power loss: {len(lines)} file-system calls, {checked} distinct cuts checked")
    return tally("power loss", checked - failures, failures)


if __name__ == "__main__":
    sys.exit(main())
