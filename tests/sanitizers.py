"""The sanitizers' options for what a test runs, where the test runs it in a way a sanitizer cannot
follow."""
import os


def without_leak_check():
    """LeakSanitizer cannot run under ptrace: every process started from here on is run with it
    off. A sanitized build still checks everything else there."""
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0"]))
