#!/usr/bin/env python3
"""The manual page is well formed and says what the tool does: mandoc finds nothing to lint, its
synopsis is the tool's own usage text, its exit statuses are the tool's, its environment is every
setting the store reads, its FILES section names the store this build uses, its table of the
store's statuses says what README.md's says. The date is the build's (cmake/page_date.cmake):
mandoc's lint refuses one left out, not substituted, unparsed or in the future.

  manual.py PAGE PROVCTL SOURCE_DIR DEFAULT_STORE
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

CHECKS = 6  # lint, synopsis, exit statuses, environment, files, store statuses
STATUS_TABLE = "what is at the store's path"


def section(lines, name):
    start = lines.index(f".Sh {name}") + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith(".Sh ")), len(lines))
    return lines[start:end]


def synopsis(lines):
    """The forms of the synopsis as the usage text writes them."""
    forms = []
    for line in section(lines, "SYNOPSIS"):
        macro, _, rest = line.partition(" ")
        if macro == ".Nm":
            forms.append([])
        elif macro == ".Fl":
            forms[-1].append("-" + rest)
        elif macro == ".Ar":
            forms[-1] += [f"<{word}>" for word in rest.split()]
    return "Usage: provctl " + " | ".join(" ".join(form) for form in forms)


def plain(text):
    """A table row's words without their markup, roff's or Markdown's."""
    text = re.sub(r"\\f[BIRP]|\\&|`", "", text).replace("\\-", "-")
    return " ".join(text.split())


def readme_statuses(readme):
    """The rows of README.md's table of the store's statuses, each its cells as one text."""
    lines = open(readme).read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"| {STATUS_TABLE} |"))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append(plain(" ".join(cell.strip() for cell in line.strip("|").split("|"))))
    return rows


def page_statuses(text):
    """The rows of the page's tbl table of the store's statuses, each "T{ what T} status"."""
    table = text[text.index(STATUS_TABLE):]
    table = table[:table.index("\n.TE")]
    return [plain(f"{what} {status}") for what, status in
            re.findall(r"^T\{\n(.*?)\nT\}\t([^\n]*)$", table, re.M | re.S)]


def main():
    page, program, source, default_store = sys.argv[1:5]
    problems = []
    lint = subprocess.run(["mandoc", "-Tlint", "-Wstyle", page], capture_output=True, text=True)
    if lint.returncode != 0 or lint.stdout or lint.stderr:
        problems.append(f"mandoc -Tlint: {lint.stdout}{lint.stderr}".strip())
    text = open(page).read()
    lines = text.splitlines()

    usage = subprocess.run([program], capture_output=True, text=True).stdout.strip()
    if synopsis(lines) != usage:
        problems.append(f"synopsis {synopsis(lines)!r} is not the usage text {usage!r}")

    with open(os.path.join(source, "cli", "exit_code.h")) as f:
        codes = sorted(int(v) for v in re.findall(r"=\s*(\d+),", f.read()))
    listed = sorted(int(line.split()[1]) for line in section(lines, "EXIT STATUS")
                    if re.fullmatch(r"\.It \d+", line))
    if listed != codes:
        problems.append(f"exit statuses {listed}, the tool's {codes}")

    with open(os.path.join(source, "store", "location.cpp")) as f:
        settings = sorted(set(re.findall(r'getenv\("(\w+)"\)', f.read())))
    documented = sorted(line.split()[2] for line in section(lines, "ENVIRONMENT")
                        if line.startswith(".It Ev "))
    if documented != settings:
        problems.append(f"environment {documented}, the store reads {settings}")

    files = [line.split()[2] for line in section(lines, "FILES") if line.startswith(".It Pa ")]
    if files != [default_store, default_store + "-lock", default_store + "-new"]:
        problems.append(f"files {files}, the store of this build is {default_store}")

    readme = os.path.join(source, "README.md")
    ours, theirs = page_statuses(text), readme_statuses(readme)
    if ours != theirs:
        differ = [f"{a!r} / {b!r}" for a, b in zip(ours, theirs) if a != b]
        problems.append(f"store statuses: {len(ours)} rows, README.md {len(theirs)}; "
                        f"differing (page / README.md): {differ[:3]}")

    return verdict("manual", problems, f"{CHECKS} checks of {os.path.basename(page)}",
                   checks=CHECKS)


if __name__ == "__main__":
    sys.exit(main())
