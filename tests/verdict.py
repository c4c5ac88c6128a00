"""The closing lines of a check made of several findings: each problem, what was seen, and the
line CTest's readers count."""


def verdict(name, problems, seen):
    for problem in problems:
        print("FAIL", problem)
    print(f"{name}: {seen}")
    print(f"{name}: {0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0
