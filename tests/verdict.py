"""The closing lines every test script ends with: the line CTest's readers count, and the exit
status that goes with it."""


def tally(name, passed, failed):
    """The close of a test of many cases, each of which passed or failed."""
    print(f"{name}: {passed} passed, {failed} failed")
    return 1 if failed else 0


def verdict(name, problems, seen, checks=1):
    """The close of a test of a given number of checks: each problem found, what was seen, and
    the count, in which every problem is one check failed."""
    for problem in problems:
        print("FAIL", problem)
    print(f"{name}: {seen}")
    failed = min(len(problems), checks)
    return tally(name, checks - failed, failed)
