#!/usr/bin/env python3
"""setup.sh run by root from a checkout another account owns, as `sudo ./setup.sh` is: it builds as
that account and leaves nothing of root's in the checkout, installs into the prefix, registers the
demonstration provider and says what it installed, where, and how to remove it; run again, it says
in words that the provider is there already; --uninstall removes what it installed and the
provider, and run again says there is nothing to remove and exits 0. It prints no build progress
and no compiler's or linker's warning, which ask nothing of whoever runs it. Root only; a copy of
the checkout is given to the unprivileged account.

  setup_script.py SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import NOBODY_ID, SKIPPED  # noqa: E402
from verdict import verdict  # noqa: E402


def roots_files(folder):
    return [os.path.join(root, name) for root, dirs, files in os.walk(folder)
            for name in dirs + files if os.lstat(os.path.join(root, name)).st_uid == 0]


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
        installed = [os.path.join(prefix, "bin", "provctl"),
                     os.path.join(prefix, "share", "man", "man1", "provctl.1")]

        def run(extra, expected_lines):
            done = subprocess.run(setup + extra, env=env, capture_output=True, text=True)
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

        closing = ["Installed as root:"] + [f"  {path}" for path in installed] + [
            f"To remove provctl and the demonstration KSP: ./setup.sh --uninstall --prefix {prefix}"]
        run([], closing + [f'Registered "Demo KSP". The store: {store}'])
        problems += [f"{path} not installed" for path in installed if not os.path.exists(path)]
        run([], closing + ['"Demo KSP" was registered already; it is left as it was. '
                           f"The store: {store}"])
        run(["--uninstall"], ['Unregistered "Demo KSP".'] + [f"Removed {path}" for path in installed])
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
