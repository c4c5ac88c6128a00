#!/usr/bin/env python3
"""Follows README.txt of the release zip as an administrator would, under Wine against the scripted
platform: each command line it gives for a command prompt is run as written, from a batch file in
the folder the zip was unpacked to, in the order given (make the folder, copy provctl.exe and the
KSP's DLL, install, detect, uninstall, delete the files and provctl's folder). The provctl commands
run once for each situation their text names, and must end as it says: the install command with 0
when it succeeds or the provider is in place, 5 without rights; the detection rule (exit 0,
standard error empty, a line that is the provider's name) true only when the provider is listed,
also when the listing failed; the uninstall command with 0, or 3 when the provider is not in
KEY_STORAGE; the folder is gone at the end. The SHA-256 it gives for provctl.exe is the file's, and
so are the Authenticode SHA-256 and SHA-1 hashes, computed here from the file's bytes
(`authenticode.py`). Its PowerShell and certutil lines are not run: Wine has neither; that they
name the zip and the folder above is checked, and that the detection script reads -enum's output
as Latin-1.

  readme.py BUILD_DIR LAUNCHER
"""
import glob
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from authenticode import authenticode  # noqa: E402
from verdict import verdict  # noqa: E402

PROMPT = ("mkdir", "copy", "del", "rmdir", "if")
NOT_RUN = ("Get-FileHash", "certutil", "Unblock-File", "Get-AuthenticodeSignature")
INSTALLED = '"%ProgramW6432%\\provctl\\provctl.exe"'

# Each command's situations: the scripted answers, and what the text says must come of them.
SITUATIONS = {
    "-register": [("", 0), ("BCryptRegisterProvider=C0000035;"
                            "BCryptAddContextFunctionProvider=C0000035", 0),
                  ("BCryptRegisterProvider=C0000022", 5)],
    "-enum": [("BCryptEnumRegisteredProviders=0:Microsoft Software Key Storage Provider,{name}",
               True),
              ("BCryptEnumRegisteredProviders=0:Microsoft Software Key Storage Provider", False),
              ("BCryptEnumRegisteredProviders=C0000001", False)],
    "-unregister": [("", 0), ("BCryptRemoveContextFunctionProvider=C0000225", 3),
                    ("BCryptRemoveContextFunctionProvider=C0000022", 5)],
}


def command_lines(readme):
    """The lines set two spaces in that start with a command."""
    found = []
    for line in readme.splitlines():
        if not line.startswith("  ") or line.startswith("   "):
            continue
        words = line.split()
        if words[0] in PROMPT + NOT_RUN or line.strip().startswith(INSTALLED):
            found.append(line.strip())
    return found


def run_batch(launcher, folder, line, script, env):
    with open(os.path.join(folder, "step.cmd"), "w", newline="\r\n") as f:
        f.write(f"@echo off\n{line}\nexit /b %errorlevel%\n")
    done = subprocess.run([launcher, "cmd", "/d", "/c", "step.cmd"], cwd=folder,
                          env=dict(env, CNG_SCRIPT=script), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode("latin-1").replace("\r\n", "\n"), \
        done.stderr.decode("latin-1").replace("\r\n", "\n")


def main():
    build, launcher = sys.argv[1:3]
    prefix = os.environ["WINEPREFIX"]
    problems = []
    ran = []
    env = dict(os.environ, WINEDLLOVERRIDES="bcrypt=n")
    with tempfile.TemporaryDirectory(prefix="provctl-readme-") as top:
        subprocess.run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", top],
                       check=True, capture_output=True)
        release = glob.glob(os.path.join(top, "*.zip"))[0]
        unpacked = os.path.join(top, "unpacked")
        with zipfile.ZipFile(release) as archive:
            archive.extractall(unpacked)
        readme = open(os.path.join(unpacked, "README.txt"), encoding="latin-1").read()
        readme = readme.replace("\r\n", "\n")
        with open(os.path.join(unpacked, "provctl.exe"), "rb") as f:
            exe = f.read()
        digest = hashlib.sha256(exe).hexdigest()
        if not re.search(rf"^  {digest}$", readme, re.MULTILINE):
            problems.append(f"README.txt does not give provctl.exe's SHA-256 {digest}")
        # The Authenticode hashes for application control rules, each on its own line after
        # the sentence that names it.
        for algorithm, name in (("sha256", "Authenticode SHA-256 hash"),
                                ("sha1", "Authenticode SHA-1 hash")):
            value = authenticode(exe, algorithm)
            if not re.search(rf"{name},[^\n]*(\n[^\n]+)*\n\n  {value}$", readme, re.MULTILINE):
                problems.append(f"README.txt does not give provctl.exe's {name} {value}")
        # The detection script decodes -enum's output as provctl writes it: Latin-1.
        for stream in ("StandardOutputEncoding", "StandardErrorEncoding"):
            if f"$start.{stream} = [System.Text.Encoding]::GetEncoding(28591)" not in readme:
                problems.append(f"the detection script does not read {stream} as Latin-1")
        # A stand-in for the KSP's own DLL, which the text copies into the system folder.
        open(os.path.join(unpacked, "contoso_ksp.dll"), "wb").write(b"MZ")

        lines = command_lines(readme)
        seen = {"prompt": set(), "provctl": set()}
        installed_name = None
        # The prefix as a machine that never had provctl: nothing left by an earlier run.
        program_files = os.path.join(prefix, "drive_c", "Program Files", "provctl")
        ksp_dll = os.path.join(prefix, "drive_c", "windows", "system32", "contoso_ksp.dll")
        shutil.rmtree(program_files, ignore_errors=True)
        if os.path.exists(ksp_dll):
            os.remove(ksp_dll)
        for line in lines:
            words = line.split()
            if words[0] in NOT_RUN:
                if os.path.basename(release) not in line and "provctl.exe" not in line:
                    problems.append(f"{line!r} names neither the zip nor provctl.exe")
                continue
            if words[0] in PROMPT:
                status, _, err = run_batch(launcher, unpacked, line, "", env)
                seen["prompt"].add(words[0])
                ran.append(line)
                if status != 0:
                    problems.append(f"{line!r} exits {status}: {err}")
                continue
            arguments = shlex.split(line)[1:]
            command = arguments[0]
            seen["provctl"].add(command)
            name = arguments[1] if len(arguments) > 1 else None
            if command == "-register":
                installed_name = name
            for script, want in SITUATIONS.get(command, []):
                script = script.format(name=installed_name)
                status, out, err = run_batch(launcher, unpacked, line, script, env)
                ran.append(f"{line} [{script or 'all succeed'}]")
                if command == "-enum":
                    detected = status == 0 and err == "" and installed_name in out.split("\n")
                    if detected != want:
                        problems.append(f"the detection rule says {detected} with {script}: "
                                        f"exit {status}, stdout {out!r}, stderr {err!r}")
                elif status != want:
                    problems.append(f"{line!r} with {script!r} exits {status}, the text says "
                                    f"{want}: {err}")
        for where, wanted in (("prompt", set(PROMPT)), ("provctl", set(SITUATIONS))):
            if seen[where] != wanted:
                problems.append(f"README.txt gives {sorted(seen[where])}, expected "
                                f"{sorted(wanted)}")
        if os.path.exists(program_files) or os.path.exists(ksp_dll):
            problems.append("the uninstall section's commands leave provctl's folder or the KSP's "
                            "DLL")
        shutil.rmtree(program_files, ignore_errors=True)
    for line in ran:
        print("ran", line)
    return verdict("readme", problems, f"{len(ran)} runs of {len(lines)} command lines")


if __name__ == "__main__":
    sys.exit(main())
