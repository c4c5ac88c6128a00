#!/usr/bin/env python3
"""provctl killed with SIGKILL at random moments while it changes the store, many times. After
every kill the store opens and passes SQLite's integrity check, every registration is whole, and
every provider the finished runs registered or removed is as they left it. A run killed while it
creates the store leaves nothing behind.

The kills land at random within the time a whole run takes, the median of several warm-up runs,
so that some runs end before their kill: a test where few did (a kill in a window too short
lands before the run has begun its change), or where too few kills landed, could not show what
it claims, and fails.

  crash.py PROVCTL [--kills 300] [--creations 100] [--seed S]
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import store_reader  # noqa: E402
from verdict import verdict  # noqa: E402

NAMES = [f"Crash KSP {i}" for i in range(6)]
WARM_UPS = 7
# The tries a kill is given to land, for each kill wanted, before the test gives up; and the
# least share of runs that must end before their kill, in a window that reaches their end.
TRIES_PER_KILL = 20
FINISHED_SHARE = 0.05


def image(name):
    return f"{name}.dll"


def alias(name):
    return f"alias of {name}"


def check(store, settled):
    """What is wrong with the store, given what the last finished run of a name left: "there"
    (registered and in KEY_STORAGE), "gone" (neither), or "out" (not in KEY_STORAGE: a removal
    that found it missing there leaves any registration alone)."""
    integrity = store_reader.integrity(store)
    if integrity != "ok":
        return [f"integrity check: {integrity}"]
    registrations = store_reader.registrations(store)
    in_function = store_reader.key_storage(store)
    problems = [f"torn registration of {name}: {reg}" for name, reg in registrations.items()
                if not store_reader.whole(reg, image(name), alias(name))]
    if len(in_function) != len(set(in_function)):
        problems.append(f"a provider twice in KEY_STORAGE: {in_function}")
    held = store_reader.state(store)
    for name, state in settled.items():
        registered, listed = held.get(name, (False, False))
        if (state == "there") != listed or (state != "out" and (state == "there") != registered):
            problems.append(f"{name} should be {state}: registered {registered}, "
                            f"in KEY_STORAGE {listed}")
    return problems


def kill_window(program, env):
    """The time, in seconds, within which the kills land: a little more than the median run of a
    registration and a removal, each timed over several runs, as one slow run (a cold cache,
    another process's burst) would stretch a single measurement."""
    times = {"-register": [], "-unregister": []}
    for _ in range(WARM_UPS):
        for args in (["-register", "warm-up", "w.dll", "w"], ["-unregister", "warm-up"]):
            start = time.monotonic()
            subprocess.run([program] + args, env=env, capture_output=True)
            times[args[0]].append(time.monotonic() - start)
    return max(statistics.median(spans) for spans in times.values()) * 1.2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--kills", type=int, default=300)
    parser.add_argument("--creations", type=int, default=100)
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else time.time_ns() % 1000000007
    rng = random.Random(seed)
    survived = finished = 0
    problems = []
    with tempfile.TemporaryDirectory(prefix="crash-") as folder:
        store = os.path.join(folder, "cng", "store.db")
        env = dict(os.environ, CNG_STORE=store)
        settled = {}
        span = kill_window(options.program, env)
        tries = 0
        while survived < options.kills and tries < options.kills * TRIES_PER_KILL:
            tries += 1
            name = rng.choice(NAMES)
            register = rng.random() < 0.6
            args = ["-register", name, image(name), alias(name)] if register else \
                ["-unregister", name]
            process = subprocess.Popen([options.program] + args, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, span))
            process.send_signal(signal.SIGKILL)
            status = process.wait()
            if status == -signal.SIGKILL:
                survived += 1
                settled.pop(name, None)
            elif status in (0, 3):
                finished += 1
                settled[name] = "out" if status == 3 else "there" if register else "gone"
            else:
                problems.append(f"{args} ended with {status}")
            problems += check(store, settled)
            if problems:
                break
        # Runs killed while they create the store: nothing is left beside it but the writers' lock
        # and at most the new file it was writing, which the next change takes away.
        creations = 0
        tries = 0

        def start_afresh():
            for name in os.listdir(os.path.dirname(store)):
                os.unlink(os.path.join(os.path.dirname(store), name))

        while (creations < options.creations and not problems and
               tries < options.creations * TRIES_PER_KILL):
            tries += 1
            start_afresh()
            process = subprocess.Popen([options.program, "-register", "First KSP", "f.dll", "f"],
                                       env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, span))
            process.send_signal(signal.SIGKILL)
            creations += process.wait() == -signal.SIGKILL
            left = set(os.listdir(os.path.dirname(store))) - {"store.db", "store.db-lock",
                                                               "store.db-new"}
            if left:
                problems.append(f"a killed creation left {sorted(left)}")
            elif os.path.exists(store) and store_reader.integrity(store) != "ok":
                problems.append("a killed creation left a damaged store")
        start_afresh()
        settled = {}
        # Every name once more, to the end: the store still takes changes as before.
        for name in NAMES:
            subprocess.run([options.program, "-register", name, image(name), alias(name)],
                           env=env, capture_output=True)
            settled[name] = "there"
        problems += check(store, settled)
    if not problems and (survived < options.kills or creations < options.creations or
                         finished < FINISHED_SHARE * options.kills):
        problems.append(f"the kills did not land within runs, in a window of {span * 1000:.1f} "
                        f"ms: {survived} of {options.kills} changes and {creations} of "
                        f"{options.creations} creations killed, {finished} runs finished first")
    return verdict("crash", problems[:10], f"seed {seed}, kill window {span * 1000:.1f} ms, {survived} kills survived, {finished} "
                   f"runs finished before their kill, {creations} creations killed")


if __name__ == "__main__":
    sys.exit(main())
