#!/usr/bin/env python3
"""Random argument vectors and random scripted answers through the scripted build, each checked
against a model of what the tool must do: exact standard output, standard error, exit status and
platform calls. Never a crash, never a hang.

  random_arguments.py PROVCTL_SCRIPTED [--runs N] [--seed S]
"""
import argparse
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from constants import (STATUS_ACCESS_DENIED, STATUS_NOT_FOUND,  # noqa: E402
                       STATUS_OBJECT_NAME_COLLISION, STATUS_UNSUCCESSFUL)
from constants import printed as signed  # noqa: E402
from scenario_table import NO_PROVIDER, RIGHTS, USAGE, failed  # noqa: E402

WORDS = [b"-register", b"-unregister", b"-enum", b"-Register", b"register", b"-enum ", b"", b"-"]
STATUSES = [0, 0, 0, 0x40000000, STATUS_ACCESS_DENIED, STATUS_OBJECT_NAME_COLLISION,
            STATUS_NOT_FOUND, STATUS_UNSUCCESSFUL, 0x80000005]
FUNCTIONS = ["BCryptRegisterProvider", "BCryptAddContextFunction",
             "BCryptAddContextFunctionProvider", "BCryptRemoveContextFunctionProvider",
             "BCryptUnregisterProvider"]
ACCESS_DENIED, COLLISION, NOT_FOUND = (STATUS_ACCESS_DENIED, STATUS_OBJECT_NAME_COLLISION,
                                       STATUS_NOT_FOUND)
NAME_CHARACTERS = "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789_-.()"


def quoted(text):
    out = ['"']
    for byte in text:
        out.append(chr(byte) if 0x20 <= byte < 0x7F and byte not in b'"\\' else f"\\x{byte:02x}")
    return "".join(out) + '"'


def random_text(rng):
    length = rng.choice([0, 1, 2, 5, 16, 100, rng.randrange(0, 65537)])
    return bytes(rng.randrange(1, 256) for _ in range(length))


def random_case(rng):
    args = [rng.choice(WORDS) if rng.random() < 0.5 else random_text(rng)
            for _ in range(rng.randrange(1, 9))]
    if rng.random() < 0.6:
        args[0] = rng.choice(WORDS[:3])
    answers = {name: rng.choice(STATUSES) for name in FUNCTIONS}
    names = ["".join(rng.choice(NAME_CHARACTERS) for _ in range(rng.randrange(0, 12)))
             for _ in range(rng.randrange(0, 5))]
    enum = rng.choice([f"0:{','.join(names)}", "0:null", "C0000001", "C0000022:x,y"])
    return args, answers, enum


def script_of(answers, enum):
    return ";".join(f"{name}={status:08X}" for name, status in answers.items()) + \
        f";BCryptEnumRegisteredProviders={enum}"


def model(args, answers, enum):
    """(stdout, stderr, exit status, calls) as the tool must give them."""
    if not args:
        return [USAGE], [], 2, []
    word = args[0]
    expected_count = {b"-register": 3, b"-unregister": 1}.get(word)
    if word not in (b"-register", b"-unregister", b"-enum"):
        return [USAGE], ["Unrecognized command " + word.decode("latin-1")], 2, []
    if expected_count is not None and len(args) - 1 != expected_count:
        return [USAGE], ["Invalid parameters for command " + word.decode("latin-1")], 2, []
    errors, calls = [], []

    def call(function, line):
        calls.append(f"{function}({line})")
        status = answers[function]
        if status & 0x80000000:
            errors.append(failed(function, signed(status)))
        return status

    context = '1, null, 0x10001, "KEY_STORAGE"'
    if word == b"-register":
        name, image, alias = args[1:]
        status = call("BCryptRegisterProvider",
                      f"{quoted(name)}, 0x0, {{aliases [{quoted(alias)}], um {{{quoted(image)}, "
                      f"[{{0x10001, 0x1, [\"KEY_STORAGE\"]}}]}}, km null}}")
        if status & 0x80000000 and status != COLLISION:
            return ([], errors + [RIGHTS], 5, calls) if status == ACCESS_DENIED else \
                ([], errors, 1, calls)
        status = call("BCryptAddContextFunction", f"{context}, 0xffffffff")
        if status & 0x80000000:
            return ([], errors + [RIGHTS], 5, calls) if status == ACCESS_DENIED else \
                ([], errors, 1, calls)
        status = call("BCryptAddContextFunctionProvider", f"{context}, {quoted(name)}, 0xffffffff")
        if status & 0x80000000 and status != COLLISION:
            return ([], errors + [RIGHTS], 5, calls) if status == ACCESS_DENIED else \
                ([], errors, 1, calls)
        return [], errors, 0, calls
    if word == b"-unregister":
        name = args[1]
        status = call("BCryptRemoveContextFunctionProvider", f"{context}, {quoted(name)}")
        if status & 0x80000000:
            extra = {NOT_FOUND: ([NO_PROVIDER], 3), ACCESS_DENIED: ([RIGHTS], 5)}.get(status, ([], 1))
            return [], errors + extra[0], extra[1], calls
        status = call("BCryptUnregisterProvider", quoted(name))
        return [], errors, 1 if status & 0x80000000 else 0, calls
    calls.append("BCryptEnumRegisteredProviders(0, null buffer)")
    status_text, _, names = enum.partition(":")
    status = int(status_text, 16)
    has_buffer = bool(_) and names != "null" if status & 0x80000000 else names != "null"
    out = []
    if status & 0x80000000:
        errors.append(failed("BCryptEnumRegisteredProviders", signed(status)))
    elif not has_buffer:
        errors.append("BCryptEnumRegisteredProviders returned a NULL ptr")
    else:
        out = names.split(",") if names else []
    if has_buffer:
        calls.append("BCryptFreeBuffer(the enumeration buffer)")
    return out, errors, 0, calls


def stream(lines):
    # Compared whole: an argument may itself hold a newline, and the tool writes it as it is.
    return "".join(line + "\n" for line in lines)


def run(program, case, folder, index):
    args, answers, enum = case
    log = os.path.join(folder, f"calls-{index}")
    env = dict(os.environ, CNG_SCRIPT=script_of(answers, enum), CNG_CALL_LOG=log)
    try:
        done = subprocess.run([program.encode()] + args, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        return "hang"
    if done.returncode < 0:
        return f"killed by signal {-done.returncode}"
    calls = open(log, "rb").read() if os.path.exists(log) else b""
    got = (done.stdout.decode("latin-1"), done.stderr.decode("latin-1"), done.returncode,
           calls.decode("latin-1"))
    out, err, status, expected_calls = model(args, answers, enum)
    want = (stream(out), stream(err), status, stream(expected_calls))
    if got != want:
        return "\n".join(f"  {key}: expected {w!r:.300}\n  {' ' * len(key)}  got      {g!r:.300}"
                         for key, w, g in zip(("stdout", "stderr", "status", "calls"), want, got)
                         if w != g)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else time.time_ns() % 1000000007
    rng = random.Random(seed)
    cases = [random_case(rng) for _ in range(options.runs)]
    print(f"random arguments: seed {seed}, {options.runs} runs")
    failures = 0
    with tempfile.TemporaryDirectory() as folder, \
            concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = pool.map(lambda item: run(options.program, item[1], folder, item[0]),
                           enumerate(cases))
        for index, (case, problem) in enumerate(zip(cases, results)):
            if problem is not None:
                failures += 1
                if failures <= 10:
                    print(f"FAIL case {index}, args {[a[:40] for a in case[0]]}, "
                          f"script {script_of(*case[1:])!r}\n{problem}")
    if failures:
        print(f"reproduce with: --seed {seed}")
    print(f"random arguments: {options.runs - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
