#!/usr/bin/env python3
"""Runs a step of the suite (Wine's, lintian's) with a home folder of its own and a /tmp of its
own, both empty, and fails where it leaves anything in either: the account's home and /tmp are
not the suite's to fill. The step runs in a mount namespace of this run's own, where a tmpfs is
mounted over /tmp (as root, or in a user namespace as its root where not); where none can be
made, the step runs as it is, and what it leaves goes unchecked. A checkout or build folder that
itself lies in /tmp is bound back into the new one and not counted. Its exit status is the step's,
or 1 where it left anything.

  leaves_nothing.py HOME_FOLDER -- COMMAND...

HOME_FOLDER is made empty first; XDG's folders follow HOME.
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

# In the namespace: a tmpfs over /tmp, the folders of /tmp the step works in (a checkout or a build
# folder there) bound back in from the /tmp beneath, the step, then every path left under /tmp but
# those folders and under HOME, after a line of its own. $1 is how many folders follow.
SCRIPT = r"""
exec 3</tmp
mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 99
count=$1; shift
kept=""
while [ "$count" -gt 0 ]; do
    mkdir "/tmp/$1" && mount --no-canonicalize --bind "/proc/self/fd/3/$1" "/tmp/$1" || exit 99
    kept="$kept -path /tmp/$1 -prune -o"
    shift; count=$((count - 1))
done
exec 3<&-
"$@"; status=$?
echo "--- left"
find /tmp -mindepth 1 $kept -printf "%p\n"
find "$HOME" -mindepth 1 -printf "%p\n"
exit $status
"""


def kept_in_tmp(paths):
    """The entries of /tmp that hold any of paths: a checkout or a build folder there is the
    suite's own, and must stay where the step finds it."""
    kept = set()
    for path in paths:
        parts = os.path.realpath(path).split(os.sep)
        if len(parts) > 2 and parts[1] == "tmp":
            kept.add(parts[2])
    return sorted(kept)


def main():
    home = os.path.abspath(sys.argv[1])
    command = sys.argv[sys.argv.index("--") + 1:]
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    namespace = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    probe = subprocess.run(namespace + ["mount", "-t", "tmpfs", "tmpfs", "/tmp"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        # The step is a test of its own too: it still runs, only what it leaves goes unseen.
        print(f"what the step leaves is not seen here: no mount namespace with a /tmp of its own "
              f"({probe.stderr.strip()})")
        return subprocess.run(command, env=env).returncode
    kept = kept_in_tmp([os.getcwd(), home, os.path.abspath(__file__)]
                       + [arg for arg in command if os.path.isabs(arg)])
    done = subprocess.run(namespace + ["sh", "-c", SCRIPT, "sh", str(len(kept))] + kept + command,
                          env=env, stdout=subprocess.PIPE, text=True)
    said, _, left = done.stdout.rpartition("--- left\n")
    print(said, end="")
    problems = [f"left behind: {path}" for path in left.splitlines()]
    if done.returncode != 0:
        problems.append(f"{' '.join(command)} exited {done.returncode}")
    return verdict("leaves nothing", problems, f"{' '.join(command)}: "
                   f"{len(left.splitlines())} paths left in /tmp and the home folder")


if __name__ == "__main__":
    sys.exit(main())
