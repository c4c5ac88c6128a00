#!/usr/bin/env python3
"""Random argument vectors and random scripted answers through the scripted build, each run held
to what must be true of every run, whatever the operation does in between:

  - it ends by itself, within a time bound, and by no signal;
  - its exit status is 0, 1, 2, 3 or 5;
  - misuse (exit 2) is exactly a wrong word or count: the usage text, at most the one line naming
    the word, its bytes as given, and no platform call;
  - every argument reaches the platform exactly, byte for byte widened, in some call, and every
    name the platform lists reaches standard output exactly;
  - standard error holds only the tool's own lines: a status line for each call that failed, with
    the status given to it in signed decimal, and the one explanatory message that exits 3 or 5.

The exact texts and call sequences of each operation, and which call is given which argument,
are the scenario table's; this test finds what no table foresees. Its seed is fixed, so that
every run, in CI too, tries the same cases; --seed or RANDOM_ARGUMENTS_SEED gives another, to
look further (RANDOM_ARGUMENTS_SEED=$RANDOM ctest -R random_arguments). The seed is printed, and
on failure the way to reproduce the run.

  random_arguments.py PROVCTL_SCRIPTED [--runs N] [--seed S]
"""
import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import (STATUS_ACCESS_DENIED, STATUS_NOT_FOUND,  # noqa: E402
                       STATUS_OBJECT_NAME_COLLISION, STATUS_UNSUCCESSFUL)
from constants import printed as signed  # noqa: E402
from scenario_table import NO_PROVIDER, RIGHTS, USAGE  # noqa: E402
from verdict import tally  # noqa: E402

WORDS = [b"-register", b"-unregister", b"-enum", b"-Register", b"register", b"-enum ", b"", b"-"]
COUNTS = {b"-register": 3, b"-unregister": 1, b"-enum": None}
STATUSES = [0, 0, 0, 0x40000000, STATUS_ACCESS_DENIED, STATUS_OBJECT_NAME_COLLISION,
            STATUS_NOT_FOUND, STATUS_UNSUCCESSFUL, 0x80000005]
FUNCTIONS = ["BCryptRegisterProvider", "BCryptAddContextFunction",
             "BCryptAddContextFunctionProvider", "BCryptRemoveContextFunctionProvider",
             "BCryptUnregisterProvider"]
ENUM = "BCryptEnumRegisteredProviders"
NAME_CHARACTERS = "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789_-.()"
NULL_BUFFER = f"{ENUM} returned a NULL ptr"
STATUS_LINE = re.compile(r"(\w+) failed with error code (-?\d+)")
SEED = 20290


def quoted(text):
    """An argument as the scripted platform logs it once widened: printable ASCII as itself."""
    out = ['"']
    for byte in text:
        out.append(chr(byte) if 0x20 <= byte < 0x7F and byte not in b'"\\' else f"\\x{byte:02x}")
    return "".join(out) + '"'


def random_text(rng):
    length = rng.choice([0, 1, 2, 5, 16, 100, rng.randrange(0, 65537)])
    return bytes(rng.randrange(1, 256) for _ in range(length))


def random_case(rng):
    args = [rng.choice(WORDS) if rng.random() < 0.5 else random_text(rng)
            for _ in range(rng.randrange(0, 9))]
    if args and rng.random() < 0.6:
        args[0] = rng.choice(WORDS[:3])
    answers = {name: rng.choice(STATUSES) for name in FUNCTIONS}
    names = ["".join(rng.choice(NAME_CHARACTERS) for _ in range(rng.randrange(0, 12)))
             for _ in range(rng.randrange(0, 5))]
    enum = rng.choice([f"0:{','.join(names)}", "0:null", "C0000001", "C0000022:x,y"])
    return args, answers, enum


def script_of(answers, enum):
    return ";".join(f"{name}={status:08X}" for name, status in answers.items()) + \
        f";{ENUM}={enum}"


def misuse_line(args):
    """The one line standard error must hold for a misuse, or None for a known word and count."""
    if not args:
        return b""
    if args[0] not in COUNTS:
        return b"Unrecognized command " + args[0] + b"\n"
    if COUNTS[args[0]] is not None and len(args) - 1 != COUNTS[args[0]]:
        return b"Invalid parameters for command " + args[0] + b"\n"
    return None


def misuse_problems(args, out, err, calls):
    """A wrong word or count: the usage text, the word echoed exactly, nothing called."""
    problems = []
    line = misuse_line(args)
    if err != line:
        problems.append(f"standard error {err[:200]!r}, not {line[:200]!r}")
    if out != USAGE.encode() + b"\n":
        problems.append(f"standard output {out[:200]!r}, not the usage text")
    if calls:
        problems.append(f"platform called on misuse: {calls[:200]!r}")
    return problems


def echo_problems(args, answers, enum, out, calls):
    """Every argument reaches the platform as it was given; every listed name reaches stdout."""
    problems = []
    word, given = args[0], [quoted(arg) for arg in args[1:]]
    if word == b"-enum":
        status, _, names = enum.partition(":")
        listed = names.split(",") if int(status, 16) == 0 and names not in ("null", "") else []
        if out.decode("latin-1").splitlines() != listed:
            problems.append(f"standard output {out[:200]!r}, the platform listed {listed}")
        return problems
    if out:
        problems.append(f"standard output {out[:200]!r} from {word!r}")
    lost = [text for text in given if not any(text in line for line in calls)]
    if calls and lost:
        problems.append(f"no platform call was given the arguments {[t[:60] for t in lost]} "
                        f"exactly: {[line[:200] for line in calls]!r}")
    if not calls:
        problems.append(f"{word!r} with its arguments made no platform call")
    return problems


def report_problems(answers, enum, err, status, calls):
    """Standard error: the status lines of the failed calls, then at most one message."""
    problems = []
    called = [line.partition("(")[0] for line in calls]
    answer = dict(answers, **{ENUM: int(enum.partition(":")[0], 16)})
    failed = [(f, signed(answer[f])) for f in called if f in answer and answer[f] & 0x80000000]
    lines = err.decode("latin-1").splitlines()
    message = lines[-1] if lines and not STATUS_LINE.fullmatch(lines[-1]) else None
    reported = [STATUS_LINE.fullmatch(line) for line in lines[:-1 if message else None]]
    if None in reported:
        problems.append(f"standard error holds lines not the tool's: {err[:300]!r}")
    elif [(m.group(1), int(m.group(2))) for m in reported] != failed:
        problems.append(f"status lines {[m.group(0) for m in reported]}, failed calls {failed}")
    expected = {RIGHTS: 5, NO_PROVIDER: 3}.get(message)
    if message not in (None, RIGHTS, NO_PROVIDER, NULL_BUFFER):
        problems.append(f"unknown message {message!r}")
    elif (expected or status) != status or (expected is None and status not in (0, 1)):
        problems.append(f"exit {status} after the message {message!r}")
    if ENUM in called and status != 0:
        problems.append(f"-enum exited {status}")
    return problems


def run(program, case, folder, index):
    args, answers, enum = case
    log = os.path.join(folder, f"calls-{index}")
    env = dict(os.environ, CNG_SCRIPT=script_of(answers, enum), CNG_CALL_LOG=log)
    try:
        done = subprocess.run([program.encode()] + args, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        return ["no end within 30 s"]
    if done.returncode < 0:
        return [f"killed by signal {-done.returncode}"]
    calls = open(log, encoding="latin-1").read().splitlines() if os.path.exists(log) else []
    if done.returncode not in (0, 1, 2, 3, 5):
        return [f"exit status {done.returncode}"]
    if (misuse_line(args) is None) == (done.returncode == 2):
        what = "a known word and count" if done.returncode == 2 else "misuse"
        return [f"exit {done.returncode} for {what}"]
    if done.returncode == 2:
        return misuse_problems(args, done.stdout, done.stderr, calls)
    return (echo_problems(args, answers, enum, done.stdout, calls) +
            report_problems(answers, enum, done.stderr, done.returncode, calls))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--seed", type=int,
                        default=os.environ.get("RANDOM_ARGUMENTS_SEED") or SEED)
    options = parser.parse_args()
    seed = options.seed
    rng = random.Random(seed)
    cases = [random_case(rng) for _ in range(options.runs)]
    print(f"random arguments: seed {seed}, {options.runs} runs")
    failures = 0
    with tempfile.TemporaryDirectory() as folder, \
            concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = pool.map(lambda item: run(options.program, item[1], folder, item[0]),
                           enumerate(cases))
        for index, (case, problems) in enumerate(zip(cases, results)):
            if problems:
                failures += 1
                if failures <= 10:
                    print(f"FAIL case {index}, args {[a[:40] for a in case[0]]}, "
                          f"script {script_of(*case[1:])!r}")
                    print("\n".join(f"  {problem}" for problem in problems))
    if failures:
        print(f"seed {seed}: reproduce with --seed {seed} or RANDOM_ARGUMENTS_SEED={seed}")
    return tally("random arguments", options.runs - failures, failures)


if __name__ == "__main__":
    sys.exit(main())
