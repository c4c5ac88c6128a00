#!/usr/bin/env python3
"""Runs every scenario of scenario_table.py against one build of the tool, as a real process.

  scenarios.py --platform linux -- build/provctl-scripted
  scenarios.py --platform windows --env WINEDLLOVERRIDES=bcrypt=n -- wine64 provctl.exe

Everything after "--" is the command: the platform's launcher, if any, then the program.
Each case runs in a folder of its own, its streams captured in files.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenario_table import CASES  # noqa: E402
from verdict import tally  # noqa: E402


# How a text must be encoded for main (and the scripted platform's getenv) to see each character
# below 0x100 as the one byte of that value. Linux hands the bytes through as they are. Wine decodes
# the command line and environment as UTF-8, and the C runtime gives main the ANSI code page's
# bytes (1252, which agrees with Latin-1 from 0xA0 up).
ENCODING = {"linux": "latin-1", "windows": "utf-8"}
encoding = "latin-1"


def as_bytes(text):
    return text if isinstance(text, bytes) else text.encode(encoding)


def expected(case, key, platform):
    value = case[key]
    return value[platform] if isinstance(value, dict) else value


def read_lines(path):
    with open(path, "rb") as f:
        data = f.read().replace(b"\r\n", b"\n")
    if data and not data.endswith(b"\n"):
        return data.decode("latin-1").split("\n") + ["<no final newline>"]
    return data.decode("latin-1").split("\n")[:-1] if data else []


def run_case(command, case, extra_env, timeout):
    with tempfile.TemporaryDirectory(prefix="scenario-") as folder:
        env = {k: v for k, v in os.environb.items() if k not in (b"CNG_SCRIPT", b"CNG_STORE")}
        env.update({as_bytes(k): as_bytes(v) for k, v in extra_env.items()})
        env[b"CNG_CALL_LOG"] = b"missing/calls.log" if case.get("log_fails") else b"calls.log"
        if "script" in case:
            env[b"CNG_SCRIPT"] = as_bytes(case["script"])
        out_path = os.path.join(folder, "stdout")
        err_path = os.path.join(folder, "stderr")
        output = case.get("output")
        with open(out_path, "wb") as out, open(err_path, "wb") as err, \
                open("/dev/full" if output == "full" else os.devnull, "wb") as full:
            argv = [as_bytes(a) for a in command + case["args"]]
            status = subprocess.run(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                    stdout=full if output else out,
                                    stderr=out if case.get("merged") else err,
                                    preexec_fn=(lambda: os.close(1)) if output == "closed" else None,
                                    timeout=timeout).returncode
        log_path = os.path.join(folder, "calls.log")
        return dict(stdout=read_lines(out_path), stderr=read_lines(err_path), status=status,
                    calls=read_lines(log_path) if os.path.exists(log_path) else [])


# What Wine itself says where it fails (its error class, as cmake/wine.sh leaves it on, and its
# loader's and server's own lines), as against what provctl.exe prints.
WINE_SAYS = re.compile(r"^([0-9a-f]{4,}:)?err:|^wine(server)?: ")


def wineservers():
    """The process IDs of the wineservers of this run's prefix (WINEPREFIX), read from /proc."""
    prefix = os.environb.get(b"WINEPREFIX")
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm", "rb") as f:
                if not f.read().startswith(b"wineserver"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if b"WINEPREFIX=" + (prefix or b"") in f.read().split(b"\0"):
                    found.add(int(pid))
        except OSError:
            continue
    return found


def wine_failure(got, servers):
    """Why a Windows case's run is Wine's failure rather than the tool's, or None: Wine spoke, or
    the run ended with a failure and no word at all, which provctl.exe never does (a Windows
    process that its wineserver ends as it shuts down exits so, with status 1). Whether the
    wineserver the run began with is still there is said too."""
    said = [line for line in got["stdout"] + got["stderr"] if WINE_SAYS.match(line)]
    if said:
        why = "Wine said:\n    " + "\n    ".join(said)
    elif got["status"] != 0 and not got["stdout"] and not got["stderr"]:
        why = (f"exit {got['status']} and nothing printed, which provctl.exe never does: it "
               f"never ran, never reached main, or was ended by Wine")
    else:
        return None
    now = wineservers()
    if servers and not servers & now:
        why += f"; the wineserver {sorted(servers)} is gone (now {sorted(now) or 'none'})"
    return why


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", required=True)
    parser.add_argument("--env", action="append", default=[], help="KEY=VALUE for every case")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()
    global encoding
    encoding = ENCODING[options.platform]
    extra_env = dict(item.split("=", 1) for item in options.env)
    # Cases run in folders of their own, so paths given relative to here are made absolute.
    command = [os.path.abspath(word) if os.path.exists(word) else word for word in options.command]

    passed = failed = 0
    for name, case in CASES.items():
        servers = wineservers() if options.platform == "windows" else set()
        got = run_case(command, case, extra_env, options.timeout)
        want = {key: expected(case, key, options.platform)
                for key in ("stdout", "stderr", "status", "calls")}
        wrong = [key for key in want if got[key] != want[key]]
        why = wine_failure(got, servers) if options.platform == "windows" else None
        if wrong and why:
            failed += 1
            print(f"FAIL {name}: Wine failed, not the tool: {why}")
        elif wrong:
            failed += 1
            print(f"FAIL {name}")
            for key in wrong:
                print(f"  {key}: expected {want[key]!r}\n  {' ' * len(key)}  got      {got[key]!r}")
        else:
            passed += 1
    return tally("scenarios", passed, failed)


if __name__ == "__main__":
    sys.exit(main())
