#!/usr/bin/env python3
"""setup.sh run by root from a checkout another account owns, as `sudo ./setup.sh` is: it builds as
that account and leaves nothing of root's in the checkout, installs into the prefix, registers the
demonstration provider and says what it installed, where, and how to remove it; run again, it says
in words that the provider is there already; --uninstall removes what it installed and the
provider, and run again says there is nothing to remove and exits 0. It prints no build progress
and no compiler's or linker's warning, which ask nothing of whoever runs it. Installed under
umask 077, its folders are 0755 and its record of what it installed 0644; its uninstall line
repeats the CNG_STORE the run used, and is followed as printed. Its edges: a missing or relative
--prefix and an unknown word each give one line and exit 2; without root or sudo, it says what it
would do to which store. Root only; a copy of the checkout is given to the unprivileged account.

  setup_script.py SOURCE_DIR
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import NOBODY, NOBODY_ID, SKIPPED  # noqa: E402
from verdict import verdict  # noqa: E402


def roots_files(folder):
    return [os.path.join(root, name) for root, dirs, files in os.walk(folder)
            for name in dirs + files if os.lstat(os.path.join(root, name)).st_uid == 0]


USAGE = "usage: ./setup.sh [--uninstall] [--prefix DIR]"
# (arguments, as root, CNG_STORE set, exit status, the one line on stderr, or words it must hold and
# words it must not). Without root, a PATH that holds no sudo.
EDGES = [
    (["--prefix"], True, True, 2, f"setup.sh: --prefix needs a folder; {USAGE}"),
    (["--prefix", "relative/prefix"], True, True, 2,
     f"setup.sh: --prefix takes an absolute path, not relative/prefix; {USAGE}"),
    (["--uninstall", "--prefix"], True, True, 2, f"setup.sh: --prefix needs a folder; {USAGE}"),
    (["--prefixes", "/tmp"], True, True, 2, f"setup.sh: unknown option --prefixes; {USAGE}"),
    ([], False, True, 1, (["installs provctl in", "registers a provider in the store {store}"],
                          ["/var/lib/cng"])),
    ([], False, False, 1, (["installs provctl in", "the machine's store under /var/lib/cng"], [])),
    (["--uninstall"], False, True, 1, (["removes provctl from", "from the store {store}"],
                                       ["install", "/var/lib/cng"])),
]


def edges(checkout, store, folder):
    """Each edge: its exit status and its words; nothing left in the checkout."""
    problems = []
    bin_folder = os.path.join(folder, "bin")
    os.mkdir(bin_folder)
    for tool in ("bash", "dirname", "id"):
        os.symlink(shutil.which(tool), os.path.join(bin_folder, tool))
    for args, as_root, with_store, status, said in EDGES:
        env = {k: v for k, v in os.environ.items() if k != "CNG_STORE"}
        if with_store:
            env["CNG_STORE"] = store
        prefix = []
        if not as_root:
            env["PATH"] = bin_folder
            prefix = [shutil.which(NOBODY[0])] + NOBODY[1:]
        done = subprocess.run(prefix + [os.path.join(checkout, "setup.sh")] + args, env=env,
                              capture_output=True, text=True, timeout=300)
        name = f"setup.sh {' '.join(args)}" + ("" if as_root else " without root")
        lines = done.stderr.splitlines()
        if done.returncode != status:
            problems.append(f"{name}: exit {done.returncode}, not {status}: {done.stderr[-300:]}")
        if isinstance(said, str):
            if (lines, done.stdout) != ([said], ""):
                problems.append(f"{name}: said {lines} and {done.stdout!r}, not {said!r}")
        else:
            wanted, unwanted = said
            first = lines[0] if lines else ""
            problems += [f"{name}: {first!r} does not say {word.format(store=store)!r}"
                         for word in wanted if word.format(store=store) not in first]
            problems += [f"{name}: {first!r} says {word!r}" for word in unwanted if word in first]
    if os.path.exists(os.path.join(checkout, "relative")):
        problems.append("a relative --prefix left relative/ in the checkout")
    return problems


def modes(prefix):
    """What under the prefix another account could not run or read."""
    wrong = []
    for root, dirs, files in os.walk(prefix):
        for name in dirs:
            mode = stat.S_IMODE(os.lstat(os.path.join(root, name)).st_mode)
            if mode != 0o755:
                wrong.append(f"{os.path.join(root, name)} {mode:04o}")
        for name in files:
            mode = stat.S_IMODE(os.lstat(os.path.join(root, name)).st_mode)
            if mode & 0o444 != 0o444:
                wrong.append(f"{os.path.join(root, name)} {mode:04o}")
    return wrong


def main():
    source = sys.argv[1]
    if os.geteuid() != 0:
        print("skipped: needs root, to run setup.sh as root from another account's checkout")
        return SKIPPED
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        checkout = os.path.join(folder, "checkout")
        tracked = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True,
                                 check=True).stdout.decode().split("\0")
        for name in filter(None, tracked):
            os.makedirs(os.path.dirname(os.path.join(checkout, name)), exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(checkout, name))
        os.chmod(folder, 0o755)
        for root, dirs, files in os.walk(checkout):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, NOBODY_ID, NOBODY_ID)
        prefix = os.path.join(folder, "prefix")
        store = os.path.join(folder, "cng", "configuration.db")
        os.mkdir(prefix)
        env = dict(os.environ, CNG_STORE=store)
        setup = [os.path.join(checkout, "setup.sh"), "--prefix", prefix]
        last_lines = []
        installed = [os.path.join(prefix, "bin", "provctl"),
                     os.path.join(prefix, "share", "man", "man1", "provctl.1")]

        def run(extra, expected_lines, command=None, mask=0o022):
            done = subprocess.run(command or setup + extra, env=env, capture_output=True,
                                  text=True, cwd=checkout, preexec_fn=lambda: os.umask(mask))
            out = done.stdout + done.stderr
            if done.returncode != 0:
                problems.append(f"setup.sh {' '.join(extra)} exited {done.returncode}: {out[-800:]}")
            for line in expected_lines:
                if line not in out.splitlines()[-8:]:
                    problems.append(f"setup.sh {' '.join(extra)}: no closing line {line!r} in "
                                    f"{out.splitlines()[-8:]}")
            if "failed with error code" in out:
                problems.append(f"setup.sh {' '.join(extra)} printed a raw status line: {out[-400:]}")
            # Nothing a user need not act on: no compiler's or linker's warning, no build progress.
            noise = [line for line in out.splitlines()
                     if "warning" in line.lower() or re.match(r"\[\d+/\d+\] ", line)]
            if noise:
                problems.append(f"setup.sh {' '.join(extra)} printed the build's lines: {noise[:3]}")
            left = roots_files(checkout)
            if left:
                problems.append(f"root's files in the checkout: {left[:5]}")
            last_lines[:] = [line.split(": ", 1)[-1] for line in out.splitlines()[-1:]]

        problems += edges(checkout, store, folder)
        uninstall = f"CNG_STORE={store} ./setup.sh --uninstall --prefix {prefix}"
        closing = ["Installed as root:"] + [f"  {path}" for path in installed] + [
            f"To remove provctl and the demonstration KSP: {uninstall}"]
        # Under the tightest umask: what it installs is still for every account.
        run([], closing + [f'Registered "Demo KSP". The store: {store}'], mask=0o077)
        problems += [f"{path} not installed" for path in installed if not os.path.exists(path)]
        problems += [f"under umask 077, not for every account: {entry}" for entry in modes(prefix)]
        run([], closing + ['"Demo KSP" was registered already; it is left as it was. '
                           f"The store: {store}"])
        # The uninstall line followed as printed, without CNG_STORE of its own. One that does not
        # name the test's store would change the machine's: it is not run then.
        removed = ['Unregistered "Demo KSP".'] + [f"Removed {path}" for path in installed]
        if uninstall in last_lines:
            env.pop("CNG_STORE")
            run([], removed, command=["bash", "-c", uninstall])
            env["CNG_STORE"] = store
        else:
            problems.append(f"the uninstall line is not {uninstall!r}")
            run(["--uninstall"], removed)
        left = [os.path.join(root, name) for root, _, files in os.walk(prefix) for name in files]
        if left:
            problems.append(f"left in the prefix after --uninstall: {left}")
        # Asked again, the state it was asked for is there: it says so and succeeds.
        run(["--uninstall"], [f"Nothing to remove: setup.sh has installed nothing in {prefix} "
                              f"({prefix}/share/provctl/installed-files is not there)."])
        listed = subprocess.run([os.path.join(checkout, "build", "release", "provctl"), "-enum"],
                                env=env, capture_output=True, text=True).stdout
        if listed:
            problems.append(f"the store still lists {listed!r} after --uninstall")
    return verdict("setup.sh", problems, "installed, run again, uninstalled")


if __name__ == "__main__":
    sys.exit(main())
