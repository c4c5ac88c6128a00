#!/usr/bin/env python3
"""Measures every command of provctl against its cost floor and writes bench/results.md.

  bench/run.py            build the release preset, measure, write bench/results.md
  bench/run.py --quick    small stores and few runs, to a file in the build tree: a check that
                          the benchmark still works, not a measurement
  --build DIR             measure the release build configured in DIR instead of the preset's
                          own folder (tests pass the one they built)
  --against REV...        the builds measured beside this one (AGAINST by default, none with
                          --quick): each a git revision, checked out in a detached worktree of the
                          run's own and removed after, or a source folder; each is built with its
                          release preset and installed

Beside the earlier builds, in the same rounds: start-up against /bin/true, callgrind's instructions
of a listing, the CPU a change takes alone and among WRITERS contending writers, and how soon a
held-up change goes in once the writers' lock is released (handoff below).

Timing is hyperfine's (median, min, max of whole runs); peak memory is /usr/bin/time -v's; sync
calls are strace -c's. The peers are timed beside `-enum` in the same run: p11-kit's
`list-modules` on its default configuration and NSS's `modutil -list` on a fresh database. The
scaling picture, bench/scaling.svg, is drawn by gnuplot.
"""
import argparse
import datetime
import fcntl
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from populate import populate  # noqa: E402

# Start-up is timed in many short rounds: hyperfine runs one command's runs, then the other's, and
# the machine's speed drifts within minutes.
FULL = dict(small=10, mid=1000, large=100000, quick_runs=200, slow_runs=10, change_runs=30,
            rounds=5, startup_rounds=25, startup_runs=60, scale=[10, 100, 1000, 10000, 100000],
            scale_runs=10, load_seconds=60)
QUICK = dict(small=10, mid=100, large=1000, quick_runs=3, slow_runs=3, change_runs=3, rounds=1,
             startup_rounds=1, startup_runs=3, scale=[10, 100, 1000], scale_runs=2,
             load_seconds=2)
# Under load: changes and listings at once, each loop in a process of its own.
WRITERS = 16
LISTERS = 8
# The builds measured beside this one: 4aed84a, the start-up and contention it was held to (an
# flock polled each millisecond, no memory limit); c6a8967, the lock exchanged and record locks
# polled, memory always counted.
AGAINST = ["4aed84a", "c6a8967"]
# Contention and hand-over: changes of each writer in a row, alone and among WRITERS; rounds of
# WAITERS changes held up behind the holder for hold seconds.
CONTENTION = dict(full=dict(each=30, alone=90, rounds=3, handoffs=10, hold=1.0),
                  quick=dict(each=2, alone=4, rounds=1, handoffs=1, hold=0.05))
WAITERS = 16
# What a change of two commits may cost in sync calls: for each, the new store, then its folder
# once it is renamed into place.
MOST_SYNCS = 4


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def in_rounds(rounds, measure):
    """Runs measure() -> (measured, floor) several times, each time both sides back to back, so a
    passing drift of the machine's speed spoils one round, not the ratio: (median, min, max) of
    each side and the median of the rounds' ratios."""
    pairs = [measure() for _ in range(rounds)]
    sides = []
    for side in (0, 1):
        runs = [pair[side] for pair in pairs]
        sides.append((median(r[0] for r in runs), min(r[1] for r in runs), max(r[2] for r in runs)))
    return sides[0], sides[1], median(pair[0][0] / pair[1][0] for pair in pairs)


def hyperfine(commands, env, runs, shell=False, prepare=None):
    """{command: (median, min, max)} in milliseconds."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        args = ["hyperfine", "--style=none", "--output=null", f"--runs={runs}",
                f"--warmup={max(1, runs // 10)}", "--export-json", out.name]
        args += ["--shell=bash"] if shell else ["-N"]
        if prepare:
            args += ["--prepare", prepare]
        done = subprocess.run(args + commands, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(f"hyperfine failed: {done.stderr}")
        results = json.load(open(out.name))["results"]
    return {r["command"]: tuple(1000 * r[key] for key in ("median", "min", "max"))
            for r in results}


def peak_kib(command, env):
    done = subprocess.run(["/usr/bin/time", "-v"] + command, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=True)
    for line in done.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    raise RuntimeError("no peak memory in /usr/bin/time's report")


def change_cost(provctl, env, runs):
    """-register plus -unregister of one provider, each timed with the other as preparation."""
    name = "Benchmark Extra KSP"
    register = f"{provctl} -register {shlex.quote(name)} extra.dll Extra"
    unregister = f"{provctl} -unregister {shlex.quote(name)}"
    quiet = " >/dev/null 2>&1; true"
    a = hyperfine([register], env, runs, shell=True, prepare=unregister + quiet)[register]
    b = hyperfine([unregister], env, runs, shell=True, prepare=register + quiet)[unregister]
    return tuple(x + y for x, y in zip(a, b))


def system_calls(command, env, names):
    """How many calls of the system calls names one run makes, as strace -c counts them."""
    with tempfile.NamedTemporaryFile(suffix=".strace") as out:
        subprocess.run(["strace", "-f", "-c", "-e", "trace=" + ",".join(names), "-o", out.name]
                       + command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report = open(out.name).read()
    return sum(int(m.group(1)) for m in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)"
                                                     r"(?:\s+\d+)?\s+(\w+)$", report, re.M)
               if m.group(2) in names)


def sync_calls(command, env):
    return system_calls(command, env, ("fsync", "fdatasync"))


def load_tail(provctl, store, seconds):
    """WRITERS loops of -register and -unregister, each of a provider of its own, beside LISTERS
    loops of -enum, on a store of 10 providers, for seconds: how long each listing took, as its
    loop timed it, how many changes were made, and each call that did not succeed."""
    populate(provctl, store, 10)
    env = dict(os.environ, CNG_STORE=store)
    end = time.monotonic() + seconds
    listings, failures = [], []
    changes = [0] * WRITERS

    def write(i):
        name = f"Benchmark Load KSP {i}"
        while time.monotonic() < end:
            for args in (["-register", name, "load.dll", "Load"], ["-unregister", name]):
                done = subprocess.run([provctl] + args, env=env, capture_output=True)
                if done.returncode != 0 or done.stderr:
                    failures.append((args, done.returncode, done.stderr))
                changes[i] += 1

    def list_():
        while time.monotonic() < end:
            start = time.perf_counter()
            done = subprocess.run([provctl, "-enum"], env=env, capture_output=True)
            listings.append(1000 * (time.perf_counter() - start))
            if done.returncode != 0 or done.stderr:
                failures.append((["-enum"], done.returncode, done.stderr))

    threads = [threading.Thread(target=write, args=(i,)) for i in range(WRITERS)]
    threads += [threading.Thread(target=list_) for _ in range(LISTERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    listings.sort()
    return dict(changes=sum(changes), listings=len(listings), failures=failures,
                p50=median(listings), p99=listings[int(0.99 * (len(listings) - 1))],
                max=listings[-1])


def run_timed(args, env):
    """Runs args to its end: (exit status, standard error, CPU seconds, user and system)."""
    process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return finish(process)


def finish(process):
    stderr = process.stderr.read()
    process.stderr.close()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, stderr, usage.ru_utime + usage.ru_stime


def instructions(provctl, env):
    """The instructions of one -enum, as callgrind counts them."""
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           provctl, "-enum"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    found = re.search(r"Collected\s*:\s*(\d+)", done.stderr)
    if done.returncode != 0 or not found:
        sys.exit(f"callgrind failed: {done.stderr}")
    return int(found.group(1))


def change_cpu(provctl, store, writers, each, failures):
    """The CPU seconds of a change (a run of -register or -unregister) on average, with writers
    loops of each such runs at once, each loop on a provider of its own."""
    env = dict(os.environ, CNG_STORE=store)
    cpu = [0.0] * writers

    def write(i):
        name = f"Benchmark Contending KSP {i}"
        for n in range(each):
            args = ["-register", name, "c.dll", "C"] if n % 2 == 0 else ["-unregister", name]
            status, stderr, seconds = run_timed([provctl] + args, env)
            if status != 0 or stderr:
                failures.append((args, status, stderr))
            cpu[i] += seconds

    threads = [threading.Thread(target=write, args=(i,)) for i in range(writers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sum(cpu) / (writers * each)


# A write lock taken, as strace -ttt -T prints it: its start and how long it took.
TAKEN = re.compile(r"^(?:\d+ +)?(\d+\.\d+) (?:flock\(\d+, LOCK_EX[^)]*\)|"
                   r"fcntl\(\d+, F_(?:OFD_)?SETLKW?, \{l_type=F_WRLCK[^}]*\}\)) = 0 <(\d+\.\d+)>$",
                   re.M)


def descendants(pid):
    """pid and the processes it started, and theirs."""
    found, todo = [], [pid]
    while todo:
        found.append(todo.pop())
        try:
            for task in os.listdir(f"/proc/{found[-1]}/task"):
                with open(f"/proc/{found[-1]}/task/{task}/children") as f:
                    todo += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return found


def has_open(pid, path):
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == path
                   for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def handoff(provctl, store, hold, traced, failures, waiters=WAITERS):
    """waiters changes (-register) held up behind a holder of the writers' lock that takes it as
    the tool does (an flock and a record lock of the whole file: every build takes one or the
    other) and releases it at a known time. Traced, each change runs under strace, which gives the
    moment each write lock was taken: ms from the release to the next holder going in. Untraced:
    ms from the release until the last change is done, and the CPU ms a change took."""
    env = dict(os.environ, CNG_STORE=store)
    path = os.path.abspath(store + "-lock")
    lock = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    os.fchmod(lock, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX)
    fcntl.lockf(lock, fcntl.LOCK_EX)
    names = [f"Benchmark Waiting KSP {i}" for i in range(waiters)]
    traces = [f"{store}.{i}.strace" for i in range(waiters)]
    processes = []
    for name, trace in zip(names, traces):
        tracer = (["strace", "-f", "--seccomp-bpf", "-z", "-ttt", "-T", "-e",
                   "trace=flock,fcntl", "-o", trace] if traced else [])
        processes.append(subprocess.Popen(tracer + [provctl, "-register", name, "w.dll", "W"],
                                          env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE))
    ends = {}

    def wait(process):
        ends[process.pid] = (finish(process), time.monotonic())

    threads = [threading.Thread(target=wait, args=(p,)) for p in processes]
    for thread in threads:
        thread.start()
    # Each change has the lock open once it waits for it.
    deadline = time.monotonic() + 60
    while not all(any(has_open(pid, path) for pid in descendants(p.pid)) for p in processes):
        if ends or time.monotonic() > deadline:
            os.close(lock)
            for thread in threads:
                thread.join()
            sys.exit(f"{provctl}: the changes did not wait on {path}: {list(ends.values())}")
        time.sleep(0.001)
    time.sleep(hold)
    released, released_at = time.monotonic(), time.time()
    os.close(lock)
    for thread in threads:
        thread.join()
    for (status, stderr, _), _ in ends.values():
        # Under strace, standard error is strace's too, and may hold its warnings.
        if status != 0 or (stderr and not traced):
            failures.append((["-register", "(held up)"], status, stderr))
    for name in names:
        run_timed([provctl, "-unregister", name], env)
    if traced:
        taken = []
        for trace in traces:
            with open(trace) as f:
                taken += [float(start) + float(took) for start, took in TAKEN.findall(f.read())]
            os.remove(trace)
        return 1000 * (min(taken) - released_at) if taken else None
    return (1000 * (max(end for _, end in ends.values()) - released),
            1000 * sum(cpu for (_, _, cpu), _ in ends.values()) / waiters)


def prepare_build(revision, folder, worktrees):
    """(label, provctl, its populate.py) of a build measured beside this one: revision a git
    revision, or a source folder; a revision is checked out in a detached worktree under folder
    (listed in worktrees, for the caller to remove); built with its release preset and installed
    under folder."""
    if os.path.isdir(revision):
        source = os.path.abspath(revision)
    else:
        source = os.path.join(folder, "source-" + re.sub(r"[^\w.-]", "_", revision))
        subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", source, revision],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        worktrees.append(source)
    label = subprocess.run(["git", "-C", source, "rev-parse", "--short", "HEAD"], check=True,
                           capture_output=True, text=True).stdout.strip()
    subprocess.run(["cmake", "--preset", "release"], cwd=source, check=True,
                   stdout=subprocess.DEVNULL)
    build = os.path.join(source, "build", "release")
    subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    prefix = os.path.join(folder, "installed-" + label)
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    return (f"`{label}`", os.path.join(prefix, "bin", "provctl"),
            os.path.join(source, "bench", "populate.py"))


def compare(builds, folder, plan, contention, failures):
    """Each build's figures, measured side by side in the same rounds: {label: figures}."""
    stores = {}
    for label, provctl, populator in builds:
        stores[label] = {}
        for kind in ("enum", "contended", "handoff"):
            store = os.path.join(folder, f"{label}-{kind}", "store.db")
            os.makedirs(os.path.dirname(store))
            subprocess.run([sys.executable, populator, provctl, store, str(plan["small"])],
                           check=True, stdout=subprocess.DEVNULL)
            stores[label][kind] = store
    figures = {label: dict(ratios=[], alone=[], contended=[], next_in=[], next_alone=[],
                           drained=[], waiter=[])
               for label, _, _ in builds}
    for _ in range(plan["startup_rounds"]):
        for label, provctl, _ in builds:
            env = dict(os.environ, CNG_STORE=stores[label]["enum"])
            enum = f"{provctl} -enum"
            result = hyperfine([enum, "/bin/true"], env, plan["startup_runs"])
            figures[label]["ratios"].append(result[enum][0] / result["/bin/true"][0])
    for label, provctl, _ in builds:
        figures[label]["instructions"] = instructions(
            provctl, dict(os.environ, CNG_STORE=stores[label]["enum"]))
    for _ in range(contention["rounds"]):
        for label, provctl, _ in builds:
            store = stores[label]["contended"]
            figures[label]["alone"].append(
                change_cpu(provctl, store, 1, contention["alone"], failures))
            figures[label]["contended"].append(
                change_cpu(provctl, store, WRITERS, contention["each"], failures))
    for _ in range(contention["handoffs"]):
        for label, provctl, _ in builds:
            next_in = handoff(provctl, stores[label]["handoff"], contention["hold"], True,
                              failures)
            if next_in is not None:
                figures[label]["next_in"].append(next_in)
            next_in = handoff(provctl, stores[label]["handoff"], contention["hold"] / 4, True,
                              failures, 1)
            if next_in is not None:
                figures[label]["next_alone"].append(next_in)
            drained, waiter = handoff(provctl, stores[label]["handoff"], contention["hold"],
                                      False, failures)
            figures[label]["drained"].append(drained)
            figures[label]["waiter"].append(waiter)
    return figures


def spread(values, form="{:.2f}"):
    """The median of values and their range."""
    if not values:
        return "not seen"
    return (form.format(median(values)) + " (" + form.format(min(values)) + "–" +
            form.format(max(values)) + ")")


def peers(folder):
    """The peers' listing commands, each ready to run, or a note of what is missing."""
    found, missing = {}, []
    if shutil.which("p11-kit"):
        found["p11-kit list-modules"] = "p11-kit list-modules"
    else:
        missing.append("p11-kit")
    if shutil.which("modutil") and shutil.which("certutil"):
        nss = os.path.join(folder, "nss")
        os.mkdir(nss)
        subprocess.run(["certutil", "-N", "--empty-password", "-d", f"sql:{nss}"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found["modutil -list"] = f"modutil -list -dbdir sql:{nss}"
    else:
        missing.append("modutil (libnss3-tools)")
    return found, missing


def draw_scaling(points, floors, svg):
    """points: {command: [(providers, median ms)]}; floors likewise; drawn with gnuplot."""
    with tempfile.TemporaryDirectory() as work:
        plots = []
        for title, series, style in ([(k, v, "linespoints lw 2") for k, v in points.items()] +
                                     [(k, v, "lines dashtype 2") for k, v in floors.items()]):
            data = os.path.join(work, f"{len(plots)}.dat")
            with open(data, "w") as f:
                f.writelines(f"{n} {ms}\n" for n, ms in series)
            plots.append(f"'{data}' using 1:2 with {style} title '{title}'")
        script = "\n".join([
            "set terminal svg size 800,500 dynamic enhanced font 'sans,12'",
            f"set output '{svg}'",
            "set logscale xy",
            "set xlabel 'providers in the store'",
            "set ylabel 'median time of one run (ms)'",
            "set key top left",
            "set grid",
            "set format x '10^{%L}'",
            "plot " + ", ".join(plots),
        ])
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", default=None)
    parser.add_argument("--build", default=None)
    parser.add_argument("--against", nargs="*", default=None)
    options = parser.parse_args()
    against = options.against if options.against is not None else (
        [] if options.quick else AGAINST)
    contention = CONTENTION["quick" if options.quick else "full"]
    plan = QUICK if options.quick else FULL
    build = os.path.abspath(options.build or os.path.join(ROOT, "build", "release"))
    out = options.out or (os.path.join(build, "bench-quick.md") if options.quick
                          else os.path.join(HERE, "results.md"))
    svg = os.path.join(os.path.dirname(os.path.abspath(out)), "scaling.svg")

    if options.build is None:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL)
    reference = os.path.join(build, "bench", "reference")

    rows = []

    def row(what, floor_name, target, measure, rounds=plan["rounds"]):
        measured, floor, ratio = in_rounds(rounds, measure)
        rows.append((what, measured, floor_name, floor, ratio, target))

    with tempfile.TemporaryDirectory(prefix="bench-", dir=build) as folder:
        # Timed as installed: a file the linker wrote piecemeal starts measurably slower than the
        # same bytes copied into place, which is how every user gets it.
        subprocess.run(["cmake", "--install", build, "--prefix", folder], check=True,
                       stdout=subprocess.DEVNULL)
        provctl = os.path.join(folder, "bin", "provctl")
        stores = {}
        for size in ("small", "mid", "large"):
            stores[size] = os.path.join(folder, f"{plan[size]}.db")
            populate(provctl, stores[size], plan[size])

        def env(size):
            return dict(os.environ, CNG_STORE=stores[size])

        enum = f"{provctl} -enum"

        def pair(size, floor, runs):
            result = hyperfine([enum, floor], env(size), runs)
            return result[enum], result[floor]

        row(f"`-enum`, {plan['small']:,} providers", "`/bin/true`", 1.5,
            lambda: pair("small", "/bin/true", plan["startup_runs"]), plan["startup_rounds"])
        for size in ("mid", "large"):
            row(f"`-enum`, {plan[size]:,} providers", f"C reference, {plan[size]:,} lines",
                1.5 if size == "large" else None,
                lambda size=size: pair(size, f"{reference} {plan[size]}", plan["slow_runs"]))
        # A change writes the whole store: its cost grows with the store, within a bound.
        for size, target in (("mid", 2), ("large", None)):
            row(f"`-register` + `-unregister`, {plan[size]:,} providers",
                f"the same, {plan['small']:,} providers", target,
                lambda size=size: (change_cost(provctl, env(size), plan["change_runs"]),
                                   change_cost(provctl, env("small"), plan["change_runs"])))
        memory = peak_kib([provctl, "-enum"], env("large"))
        writes = system_calls([provctl, "-enum"], env("large"), ("write", "writev"))
        memory_floor = peak_kib([reference, str(plan["large"])], env("large"))

        # The peers beside -enum, in the same hyperfine runs.
        found, missing = peers(folder)
        peer_rows = []
        if found:
            for _ in range(plan["rounds"]):
                result = hyperfine([enum] + list(found.values()), env("small"), plan["quick_runs"])
                peer_rows.append({name: result[command] for name, command in
                                  [("provctl -enum", enum)] + list(found.items())})

        # Sync calls: a new provider where KEY_STORAGE is there, its removal, a listing.
        extra = ["Benchmark Sync KSP", "sync.dll", "Sync"]
        syncs = [
            ("`-register` of a new provider", sync_calls([provctl, "-register"] + extra,
                                                         env("small"))),
            ("`-unregister` of a registered provider",
             sync_calls([provctl, "-unregister", extra[0]], env("small"))),
            ("`-enum`", sync_calls([provctl, "-enum"], env("small"))),
        ]
        # Over many changes in a row.
        in_a_row = []
        for i in range(plan["change_runs"] * 2):
            name = f"Benchmark Row KSP {i}"
            in_a_row.append(sync_calls([provctl, "-register", name, "row.dll", "Row"], env("small")))
            in_a_row.append(sync_calls([provctl, "-unregister", name], env("small")))

        tail = load_tail(provctl, os.path.join(folder, "load.db"), plan["load_seconds"])

        # Beside the earlier builds, each built from its own source.
        here = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip() or "unknown"
        if subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                          capture_output=True, text=True).stdout.strip():
            here += " and changes"
        builds = [(f"this build ({here})", provctl, os.path.join(HERE, "populate.py"))]
        worktrees = []
        try:
            for revision in against:
                builds.append(prepare_build(revision, folder, worktrees))
            figures = compare([(f"b{i}", p, s) for i, (_, p, s) in enumerate(builds)], folder,
                              plan, contention, tail["failures"])
        finally:
            for worktree in worktrees:
                subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", worktree],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        # Scale: each command's median against the providers in the store, with the floors.
        points = {"-enum": [], "-register + -unregister": []}
        floors = {"/bin/true": [], "C reference, one line a provider": []}
        for count in plan["scale"]:
            store = os.path.join(folder, f"scale-{count}.db")
            populate(provctl, store, count)
            scale_env = dict(os.environ, CNG_STORE=store)
            timed = hyperfine([enum, "/bin/true", f"{reference} {count}"], scale_env,
                              plan["scale_runs"])
            points["-enum"].append((count, timed[enum][0]))
            floors["/bin/true"].append((count, timed["/bin/true"][0]))
            floors["C reference, one line a provider"].append(
                (count, timed[f"{reference} {count}"][0]))
            points["-register + -unregister"].append(
                (count, change_cost(provctl, scale_env, plan["scale_runs"])[0]))

    cores = os.cpu_count()
    today = datetime.date.today().isoformat()
    lines = [
        "# provctl benchmarks" + (" (quick check, not a measurement)" if options.quick else ""),
        "",
        f"{today}, {cores} cores, `bench/run.py{' --quick' if options.quick else ''}`. "
        f"Times in milliseconds of whole runs (hyperfine) of the installed `provctl`, in "
        f"{plan['rounds']} rounds of each pair measured side by side ({plan['startup_rounds']} "
        f"rounds of {plan['startup_runs']} runs for start-up): the median of the rounds' medians, "
        "the least min, the largest max, and the median of the rounds' ratios of medians.",
        "",
        "| what | median | min | max | floor | floor median | ratio | target |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for what, measured, floor_name, floor, ratio, target in rows:
        verdict = "" if target is None else f"≤ {target} {'met' if ratio <= target else 'missed'}"
        lines.append(f"| {what} | {measured[0]:.2f} | {measured[1]:.2f} | {measured[2]:.2f} | "
                     f"{floor_name} | {floor[0]:.2f} | {ratio:.2f} | {verdict} |")
    lines += ["", f"Peak memory of `-enum` at {plan['large']:,} providers: {memory:,} KiB "
                  f"(the C reference: {memory_floor:,} KiB)."]
    each = "one a line, as the reference makes" if writes == plan["large"] else "not one a line"
    lines += ["", f"Writes of `-enum` at {plan['large']:,} providers (`strace -c`): {writes:,} "
                  f"for {plan['large']:,} lines, {each}. What keeps it above the reference is the "
                  "rest: SQLite's pass over the provider table, whose rows hold "
                  "each provider's image beside its name, the enumeration block's first touch of "
                  "every page, and stdio's copy of each line."]
    if peer_rows:
        lines += ["", f"The peers, listing what they administer, each beside `provctl -enum` on "
                      f"{plan['small']} providers in the same hyperfine runs ({plan['rounds']} "
                      "rounds; the median of the rounds' medians and of their ratios):", "",
                  "| command | median | min | max | ratio to `provctl -enum` |",
                  "|---|---|---|---|---|"]
        for name in peer_rows[0]:
            runs = [r[name] for r in peer_rows]
            ratio = median(r[name][0] / r["provctl -enum"][0] for r in peer_rows)
            lines.append(f"| `{name}` | {median(x[0] for x in runs):.2f} | "
                         f"{min(x[1] for x in runs):.2f} | {max(x[2] for x in runs):.2f} | "
                         f"{ratio:.2f} |")
    if missing:
        lines += ["", "Not measured, not installed: " + ", ".join(missing) + "."]
    lines += ["", "Sync calls (`fsync` and `fdatasync`) of one run, counted with `strace -f -c`, "
                  f"on a store of {plan['small']} providers with `KEY_STORAGE` in it:", "",
              "| command | sync calls |", "|---|---|"]
    lines += [f"| {what} | {count} |" for what, count in syncs]
    lines += ["", f"Over {len(in_a_row)} changes in a row (`-register` then `-unregister` of a new "
                  f"provider, again and again): {sum(in_a_row) / len(in_a_row):.2f} sync calls a "
                  f"change on average, {max(in_a_row)} at the most, "
                  f"{sum(c <= MOST_SYNCS for c in in_a_row)} of them {MOST_SYNCS} or fewer."]
    lines += ["", f"Under load, {WRITERS} loops of `-register` and `-unregister` beside {LISTERS} "
                  f"loops of `-enum` on a store of {plan['small']} providers for "
                  f"{plan['load_seconds']} s, each run timed by its loop: {tail['changes']:,} "
                  f"changes, {tail['listings']:,} listings; a listing took {tail['p50']:.1f} ms "
                  f"at the median, {tail['p99']:.1f} ms at the 99th percentile and "
                  f"{tail['max']:.1f} ms at the most; {len(tail['failures'])} calls did not "
                  "succeed."]
    lines += ["", "Beside earlier builds, each built with its own release preset and measured in "
                  f"the same rounds: `-enum` on {plan['small']} providers against `/bin/true` in "
                  f"{plan['startup_rounds']} rounds of {plan['startup_runs']} runs (the median of "
                  "the rounds' ratios of medians, and their range); callgrind's instructions of "
                  f"that `-enum`; the CPU (user and system) of a change, a run of `-register` or "
                  f"`-unregister`, on average, alone ({contention['alone']} in a row) and among "
                  f"{WRITERS} writers contending ({contention['each']} in a row each), in "
                  f"{contention['rounds']} rounds; and in {contention['handoffs']} rounds, "
                  f"{WAITERS} changes held up {contention['hold']:g} s behind a holder of the "
                  "writers' lock that takes it as the tool does and releases it at a known time: "
                  "how long until the next holder goes in, as `strace` shows it (and the same for "
                  f"one change held up {contention['hold'] / 4:g} s), how long until the last of "
                  "them is done, and the CPU each took. Medians, and ranges over the rounds; times "
                  "in milliseconds.", "",
              "| build | `-enum` / `/bin/true` | instructions | CPU of a change alone | "
              f"CPU among {WRITERS} writers | contended / alone | release to next holder | "
              f"the same, one waiting | last of {WAITERS} done | CPU of a held-up change |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    for i, (label, _, _) in enumerate(builds):
        f = figures[f"b{i}"]
        lines.append(
            f"| {label} | {spread(f['ratios'])} | {f['instructions']:,} | "
            f"{spread([1000 * x for x in f['alone']])} | "
            f"{spread([1000 * x for x in f['contended']])} | "
            f"{spread([c / a for c, a in zip(f['contended'], f['alone'])])} | "
            f"{spread(f['next_in'])} | {spread(f['next_alone'])} | "
            f"{spread(f['drained'], '{:.0f}')} | "
            f"{spread(f['waiter'], '{:.1f}')} |")
    lines += ["", f"![median time against providers]({os.path.basename(svg)})"]
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    draw_scaling(points, floors, svg)
    print("\n".join(lines))
    print(f"\nwritten to {out} and {svg}")
    for args, status, stderr in tail["failures"][:5]:
        print(f"FAIL under load: {args} ended with {status}: {stderr!r}")
    if tail["failures"]:
        return 1
    too_many = [what for what, count in syncs[:2] if count > MOST_SYNCS]
    if too_many:
        print(f"FAIL more than {MOST_SYNCS} sync calls: {', '.join(too_many)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
