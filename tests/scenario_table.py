"""Black-box scenarios: argument vector, scripted platform answers, and everything the process
must give back: standard output, standard error, exit status and the calls it made.

Each case is a dict:
  args      the arguments after the program name (str, or bytes for raw bytes)
  script    CNG_SCRIPT for the scripted platform: "Function=STATUS[:names];..." (hex status)
  stdout    expected standard output lines; stderr likewise
  status    expected exit status
  calls     expected call log lines, in order
  merged    optional: both streams into one file; stdout then lists the interleaved lines
  output    optional: "full" sends standard output to /dev/full, "closed" closes it
  log_fails optional: the scripted platform's call log lies in a folder that is not there, so
            each of its calls fails to open it (errno set, nothing logged: calls is empty)
An expectation may be a dict by platform ("linux", "windows") where the platforms truly differ.
Texts are str: each character below 0x100 reaches main as the byte of that value on both
platforms (see scenarios.py); bytes go to the launcher as they are.
"""

from constants import (STATUS_ACCESS_DENIED, STATUS_NOT_FOUND,  # noqa: E402
                       STATUS_OBJECT_NAME_COLLISION, STATUS_UNSUCCESSFUL)

USAGE = ("Usage: provctl -enum | -register <providerName> <providerDll> <providerAlias>"
         " | -unregister <providerName>")

# As the scripted platform reads them: hexadecimal.
ACCESS_DENIED = f"{STATUS_ACCESS_DENIED:08X}"
COLLISION = f"{STATUS_OBJECT_NAME_COLLISION:08X}"
NOT_FOUND = f"{STATUS_NOT_FOUND:08X}"
UNSUCCESSFUL = f"{STATUS_UNSUCCESSFUL:08X}"

RIGHTS = "Registering KSP failed because you lack the necessary permissions."
NO_PROVIDER = "Removing KSP failed because no provider this name was found."


OUTPUT_FAILED = "Writing to standard output failed: "


def failed(function, status):
    return f"{function} failed with error code {status}"


def register_call(name="Contoso KSP", image="contoso_ksp.dll", alias="Contoso"):
    return (f'BCryptRegisterProvider("{name}", 0x0, {{aliases ["{alias}"], um {{"{image}", '
            f'[{{0x10001, 0x1, ["KEY_STORAGE"]}}]}}, km null}})')


ADD_FUNCTION = 'BCryptAddContextFunction(1, null, 0x10001, "KEY_STORAGE", 0xffffffff)'


def add_provider_call(name="Contoso KSP"):
    return f'BCryptAddContextFunctionProvider(1, null, 0x10001, "KEY_STORAGE", "{name}", 0xffffffff)'


def remove_call(name="Contoso KSP"):
    return f'BCryptRemoveContextFunctionProvider(1, null, 0x10001, "KEY_STORAGE", "{name}")'


def unregister_call(name="Contoso KSP"):
    return f'BCryptUnregisterProvider("{name}")'


ENUM_CALL = "BCryptEnumRegisteredProviders(0, null buffer)"
FREE_CALL = "BCryptFreeBuffer(the enumeration buffer)"

REGISTER = ["-register", "Contoso KSP", "contoso_ksp.dll", "Contoso"]
REGISTER_CALLS = [register_call(), ADD_FUNCTION, add_provider_call()]
UNREGISTER = ["-unregister", "Contoso KSP"]


def misuse(args, first_line):
    return dict(args=args, stdout=[USAGE], stderr=[first_line], status=2, calls=[])


CASES = {
    # The frame: no word, unknown words, wrong counts. No platform call in any of them.
    "no arguments": dict(args=[], stdout=[USAGE], stderr=[], status=2, calls=[]),
    "word in another case": misuse(["-Register", "a", "b", "c"], "Unrecognized command -Register"),
    "word without its dash": misuse(["register", "a", "b", "c"], "Unrecognized command register"),
    "empty word": misuse([""], "Unrecognized command "),
    "longer word": misuse(["-enumerate"], "Unrecognized command -enumerate"),
    "shorter word": misuse(["-en"], "Unrecognized command -en"),
    "word with a trailing space": misuse(["-enum "], "Unrecognized command -enum "),
    "register alone": misuse(["-register"], "Invalid parameters for command -register"),
    "register with two": misuse(["-register", "a", "b"], "Invalid parameters for command -register"),
    "register with four": misuse(["-register", "a", "b", "c", "d"],
                                 "Invalid parameters for command -register"),
    "unregister alone": misuse(["-unregister"], "Invalid parameters for command -unregister"),
    "unregister with two": misuse(["-unregister", "a", "b"],
                                  "Invalid parameters for command -unregister"),
    "diagnostic before usage": dict(args=["-list"], merged=True,
                                    stdout=["Unrecognized command -list", USAGE],
                                    stderr=[], status=2, calls=[]),
    "invalid count, diagnostic before usage": dict(
        args=["-unregister"], merged=True,
        stdout=["Invalid parameters for command -unregister", USAGE], stderr=[], status=2,
        calls=[]),

    # Registration.
    "register": dict(args=REGISTER, stdout=[], stderr=[], status=0, calls=REGISTER_CALLS),
    "register, informational status is success": dict(
        args=REGISTER, script="BCryptRegisterProvider=40000000", stdout=[], stderr=[], status=0,
        calls=REGISTER_CALLS),
    "register again, already in the function": dict(
        args=REGISTER,
        script=f"BCryptRegisterProvider={COLLISION};BCryptAddContextFunctionProvider={COLLISION}",
        stdout=[], status=0, calls=REGISTER_CALLS,
        stderr=[failed("BCryptRegisterProvider", -1073741771),
                failed("BCryptAddContextFunctionProvider", -1073741771)]),
    "register without rights": dict(
        args=REGISTER, script=f"BCryptRegisterProvider={ACCESS_DENIED}", stdout=[], status=5,
        stderr=[failed("BCryptRegisterProvider", -1073741790), RIGHTS], calls=[register_call()]),
    "register fails otherwise": dict(
        args=REGISTER, script=f"BCryptRegisterProvider={UNSUCCESSFUL}", stdout=[], status=1,
        stderr=[failed("BCryptRegisterProvider", -1073741823)], calls=[register_call()]),
    "register fails with a warning-class status": dict(
        args=REGISTER, script="BCryptRegisterProvider=80000005", stdout=[], status=1,
        stderr=[failed("BCryptRegisterProvider", -2147483643)], calls=[register_call()]),
    "function add answers collision": dict(
        args=REGISTER, script=f"BCryptAddContextFunction={COLLISION}", stdout=[], status=1,
        stderr=[failed("BCryptAddContextFunction", -1073741771)],
        calls=[register_call(), ADD_FUNCTION]),
    "function add without rights": dict(
        args=REGISTER, script=f"BCryptAddContextFunction={ACCESS_DENIED}", stdout=[], status=5,
        stderr=[failed("BCryptAddContextFunction", -1073741790), RIGHTS],
        calls=[register_call(), ADD_FUNCTION]),
    "registered already, then function add fails": dict(
        args=REGISTER,
        script=f"BCryptRegisterProvider={COLLISION};BCryptAddContextFunction={UNSUCCESSFUL}",
        stdout=[], status=1,
        stderr=[failed("BCryptRegisterProvider", -1073741771),
                failed("BCryptAddContextFunction", -1073741823)],
        calls=[register_call(), ADD_FUNCTION]),
    "provider add without rights": dict(
        args=REGISTER, script=f"BCryptAddContextFunctionProvider={ACCESS_DENIED}", stdout=[],
        status=5, stderr=[failed("BCryptAddContextFunctionProvider", -1073741790), RIGHTS],
        calls=REGISTER_CALLS),
    "provider add fails otherwise": dict(
        args=REGISTER, script=f"BCryptAddContextFunctionProvider={NOT_FOUND}", stdout=[],
        status=1, stderr=[failed("BCryptAddContextFunctionProvider", -1073741275)],
        calls=REGISTER_CALLS),
    "register with empty texts": dict(
        args=["-register", "", "", ""], stdout=[], stderr=[], status=0,
        calls=[register_call("", "", ""), ADD_FUNCTION, add_provider_call("")]),
    "register passes texts on untouched": dict(
        args=["-register", "A;B'--", "..\\..\\x y.dll", '"q"'], stdout=[], stderr=[], status=0,
        calls=[register_call("A;B'--", "..\\x5c..\\x5cx y.dll", "\\x22q\\x22"), ADD_FUNCTION,
               add_provider_call("A;B'--")]),
    "register widens high bytes one to one": dict(
        args=["-register", "K\xe9", "\xa0\xff.dll", "\x7f"], stdout=[], stderr=[], status=0,
        calls=[register_call("K\\xe9", "\\xa0\\xff.dll", "\\x7f"), ADD_FUNCTION,
               add_provider_call("K\\xe9")]),
    # Linux passes the bytes typed; Wine takes the UTF-8 command line and the C runtime gives main
    # the bytes of the ANSI code page, 1252, where the euro sign is 0x80.
    "unregister of a name typed beyond ASCII": dict(
        args=[b"-unregister", "K\u00e9\u20ac".encode("utf-8")], stdout=[], stderr=[], status=0,
        calls={"linux": [remove_call("K\\xc3\\xa9\\xe2\\x82\\xac"),
                         unregister_call("K\\xc3\\xa9\\xe2\\x82\\xac")],
               "windows": [remove_call("K\\xe9\\x80"), unregister_call("K\\xe9\\x80")]}),

    # Removal.
    "unregister": dict(args=UNREGISTER, stdout=[], stderr=[], status=0,
                       calls=[remove_call(), unregister_call()]),
    "unregister a provider not in the function": dict(
        args=UNREGISTER, script=f"BCryptRemoveContextFunctionProvider={NOT_FOUND}", stdout=[],
        status=3, stderr=[failed("BCryptRemoveContextFunctionProvider", -1073741275), NO_PROVIDER],
        calls=[remove_call()]),
    "unregister without rights": dict(
        args=UNREGISTER, script=f"BCryptRemoveContextFunctionProvider={ACCESS_DENIED}", stdout=[],
        status=5, stderr=[failed("BCryptRemoveContextFunctionProvider", -1073741790), RIGHTS],
        calls=[remove_call()]),
    "unregister, removal fails otherwise": dict(
        args=UNREGISTER, script=f"BCryptRemoveContextFunctionProvider={COLLISION}", stdout=[],
        status=1, stderr=[failed("BCryptRemoveContextFunctionProvider", -1073741771)],
        calls=[remove_call()]),
    "unregister, deregistration refused": dict(
        args=UNREGISTER, script=f"BCryptUnregisterProvider={ACCESS_DENIED}", stdout=[], status=1,
        stderr=[failed("BCryptUnregisterProvider", -1073741790)],
        calls=[remove_call(), unregister_call()]),
    "unregister, deregistration finds nothing": dict(
        args=UNREGISTER, script=f"BCryptUnregisterProvider={NOT_FOUND}", stdout=[], status=1,
        stderr=[failed("BCryptUnregisterProvider", -1073741275)],
        calls=[remove_call(), unregister_call()]),

    # Enumeration: always exit status 0.
    "enum": dict(args=["-enum"], script="BCryptEnumRegisteredProviders=0:Microsoft Software Key "
                                        "Storage Provider,Contoso KSP,x",
                 stdout=["Microsoft Software Key Storage Provider", "Contoso KSP", "x"],
                 stderr=[], status=0, calls=[ENUM_CALL, FREE_CALL]),
    "enum ignores further words": dict(
        args=["-enum", "-register", "a"], script="BCryptEnumRegisteredProviders=0:a,b",
        stdout=["a", "b"], stderr=[], status=0, calls=[ENUM_CALL, FREE_CALL]),
    "enum keeps the platform's order and empty names": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:zeta,,alpha",
        stdout=["zeta", "", "alpha"], stderr=[], status=0, calls=[ENUM_CALL, FREE_CALL]),
    "enum with an informational status lists": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=40000000:a,b", stdout=["a", "b"],
        stderr=[], status=0, calls=[ENUM_CALL, FREE_CALL]),
    "enum of nothing still releases the buffer": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:", stdout=[], stderr=[],
        status=0, calls=[ENUM_CALL, FREE_CALL]),
    "enum fails": dict(
        args=["-enum"], script=f"BCryptEnumRegisteredProviders={UNSUCCESSFUL}", stdout=[],
        stderr=[failed("BCryptEnumRegisteredProviders", -1073741823)], status=0,
        calls=[ENUM_CALL]),
    "enum without rights has no rights message": dict(
        args=["-enum"], script=f"BCryptEnumRegisteredProviders={ACCESS_DENIED}", stdout=[],
        stderr=[failed("BCryptEnumRegisteredProviders", -1073741790)], status=0,
        calls=[ENUM_CALL]),
    "enum fails but hands a buffer": dict(
        args=["-enum"], script=f"BCryptEnumRegisteredProviders={UNSUCCESSFUL}:a", stdout=[],
        stderr=[failed("BCryptEnumRegisteredProviders", -1073741823)], status=0,
        calls=[ENUM_CALL, FREE_CALL]),
    "enum succeeds with no buffer": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:null", stdout=[],
        stderr=["BCryptEnumRegisteredProviders returned a NULL ptr"], status=0,
        calls=[ENUM_CALL]),
    # How wide text reaches the console, no locale set: glibc's C locale holds only ASCII; the
    # Windows C runtime writes the code unit's low byte for U+0000-U+00FF. A unit the C runtime
    # cannot write becomes "?", one per unit, and every name after it still comes out.
    "enum of a unit beyond Latin-1 amid the list": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:Alpha,Name\\u{2122}X,Bravo",
        stdout=["Alpha", "Name?X", "Bravo"],
        stderr=[], status=0, calls=[ENUM_CALL, FREE_CALL]),
    "enum of a lone surrogate": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:a\\u{d800}b,c",
        stdout=["a?b", "c"], stderr=[], status=0, calls=[ENUM_CALL, FREE_CALL]),
    "enum of U+FFFF": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:\\u{ffff},z",
        stdout=["?", "z"], stderr=[], status=0, calls=[ENUM_CALL, FREE_CALL]),
    "enum of a name made only of such units": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:\\u{4e2d}\\u{dfff}\\u{20ac},last",
        stdout=["???", "last"], stderr=[], status=0,
        calls=[ENUM_CALL, FREE_CALL]),
    "enum of a Latin-1 unit": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:\\u{e9}t\\u{e9},\\u{ff}",
        stdout={"linux": ["?t?", "?"], "windows": ["\xe9t\xe9", "\xff"]}, stderr=[], status=0,
        calls=[ENUM_CALL, FREE_CALL]),
    "enum of the last ASCII unit and the first beyond it": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:\\u{7f}\\u{80}\\u{7f}",
        stdout={"linux": ["\x7f?\x7f"], "windows": ["\x7f\x80\x7f"]}, stderr=[], status=0,
        calls=[ENUM_CALL, FREE_CALL]),
    # Standard output that cannot be written: a full device or a closed descriptor. Nothing
    # reaches it, so the run says why on standard error and does not end in success.
    "enum to a full standard output": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:a,b", output="full", stdout=[],
        stderr=[OUTPUT_FAILED + "No space left on device"], status=1,
        calls=[ENUM_CALL, FREE_CALL]),
    "enum to a closed standard output": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:a,b", output="closed", stdout=[],
        stderr=[OUTPUT_FAILED + "Bad file descriptor"], status=1,
        calls=[ENUM_CALL, FREE_CALL]),
    # The platform's call after the failed writes sets errno of its own (ENOENT); the reason
    # given is still the write's.
    "enum to a full standard output, then a call that fails within the platform": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:a,b", output="full",
        log_fails=True, stdout=[], stderr=[OUTPUT_FAILED + "No space left on device"], status=1,
        calls=[]),
    "enum to a closed standard output, then a call that fails within the platform": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:a,b", output="closed",
        log_fails=True, stdout=[], stderr=[OUTPUT_FAILED + "Bad file descriptor"], status=1,
        calls=[]),
    "enum of nothing to a full standard output writes nothing and succeeds": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:", output="full", stdout=[],
        stderr=[], status=0, calls=[ENUM_CALL, FREE_CALL]),
    "usage to a full standard output": dict(
        args=[], output="full", stdout=[], stderr=[OUTPUT_FAILED + "No space left on device"],
        status=2, calls=[]),
    "misuse to a full standard output": dict(
        args=["-list"], output="full", stdout=[],
        stderr=["Unrecognized command -list", OUTPUT_FAILED + "No space left on device"],
        status=2, calls=[]),
    "enum of a name beyond ASCII": dict(
        args=["-enum"], script="BCryptEnumRegisteredProviders=0:K\xe9,next",
        stdout={"linux": ["K?", "next"], "windows": ["K\xe9", "next"]}, stderr=[], status=0,
        calls=[ENUM_CALL, FREE_CALL]),
}
