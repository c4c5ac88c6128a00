#!/usr/bin/env python3
"""Measures every command of provctl against its cost floor and writes bench/results.md.

  bench/run.py            build in release mode, measure, write bench/results.md
  bench/run.py --quick    small stores and few runs, to a file in the build tree: a check that
                          the benchmark still works, not a measurement

Timing is hyperfine's (median, min, max of whole runs); peak memory is /usr/bin/time -v's.
"""
import argparse
import datetime
import json
import os
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "release")
sys.path.insert(0, HERE)
from populate import populate  # noqa: E402

FULL = dict(small=10, mid=1000, large=100000, quick_runs=200, slow_runs=10, change_runs=30,
            rounds=5)
QUICK = dict(small=10, mid=100, large=1000, quick_runs=3, slow_runs=3, change_runs=3, rounds=1)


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", default=None)
    options = parser.parse_args()
    plan = QUICK if options.quick else FULL
    out = options.out or (os.path.join(BUILD, "bench-quick.md") if options.quick
                          else os.path.join(HERE, "results.md"))

    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    provctl = os.path.join(BUILD, "provctl")
    reference = os.path.join(BUILD, "bench", "reference")

    rows = []

    def row(what, floor_name, target, measure):
        measured, floor, ratio = in_rounds(plan["rounds"], measure)
        rows.append((what, measured, floor_name, floor, ratio, target))

    with tempfile.TemporaryDirectory(prefix="bench-", dir=BUILD) as folder:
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
            lambda: pair("small", "/bin/true", plan["quick_runs"]))
        for size in ("mid", "large"):
            row(f"`-enum`, {plan[size]:,} providers", f"C reference, {plan[size]:,} lines",
                1.5 if size == "large" else None,
                lambda size=size: pair(size, f"{reference} {plan[size]}", plan["slow_runs"]))
        row(f"`-register` + `-unregister`, {plan['large']:,} providers",
            f"the same, {plan['small']:,} providers", 1.2,
            lambda: (change_cost(provctl, env("large"), plan["change_runs"]),
                     change_cost(provctl, env("small"), plan["change_runs"])))
        memory = peak_kib([provctl, "-enum"], env("large"))
        memory_floor = peak_kib([reference, str(plan["large"])], env("large"))

    cores = os.cpu_count()
    today = datetime.date.today().isoformat()
    lines = [
        "# provctl benchmarks" + (" (quick check, not a measurement)" if options.quick else ""),
        "",
        f"{today}, {cores} cores, `bench/run.py{' --quick' if options.quick else ''}`. "
        f"Times in milliseconds of whole runs (hyperfine), in {plan['rounds']} rounds of each pair "
        "measured side by side: the median of the rounds' medians, the least min, the largest max, "
        "and the median of the rounds' ratios of medians.",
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
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"\nwritten to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
