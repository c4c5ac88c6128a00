#!/usr/bin/env python3
"""The release's signing, with throwaway certificates made here, in build trees of the published
preset:

- a configure that cannot sign stops with the reason: a certificate without its key, a key without
  its certificate, a file that does not exist, an expired certificate, a fixed signing time outside
  the certificate's validity, a wrong password, a key of another certificate, a certificate whose
  extended key usage or key usage does not allow code signing;
- a configure that will sign says with which certificate and until when; the install says it signs;
- a build given a PKCS#12 file and a password file signs provctl.exe as it is installed: the
  signature verifies against its own certificate and not against another's, the signed file still
  passes the executable check, removing the signature gives back the unsigned bytes, the detached
  signature re-attached to those gives the signed file again, two signings at a fixed time are the
  same bytes, and README.txt says the build is signed;
- the signing time is now unless a fixed time is asked for, whatever SOURCE_DATE_EPOCH says;
- the environment's variables reach an existing tree, PEM files sign, and emptying the variables
  builds unsigned, with no earlier signature left beside it;
- the package target signs the MSI too, around the zip's signed provctl.exe, the same bytes at a
  fixed time, and its closing line says it signed and with whose certificate; unsigned, it says
  so, and names signing variables of the environment that the tree was not configured with;
- README.txt of a signed build gives the Authenticode SHA-256 that osslsigncode shows in the
  signature and that this test computes, the unsigned file's too;
- a package step that fails after a whole signed release was made (its PKCS#12 file gone, or
  replaced by one of a certificate for server authentication alone, which osslsigncode signs with
  but whose signature the build's verification refuses, or an MSI that cannot be signed) says why
  once, explains cpack's "Problem copying the package" where that follows, and leaves no zip, MSI,
  checksum or detached signature of the earlier release, and no README.txt of it that says the
  exe is signed;
- the password is in no output of the build and in no file it writes.

  signing.py SOURCE_DIR BUILD_DIR OBJDUMP VERSION COPYRIGHT
"""
import datetime
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from authenticode import authenticode  # noqa: E402
from verdict import verdict  # noqa: E402

PASSWORD = "throwaway-password-4711"
PRESET = "release-windows"
SETTINGS = ("PKCS12", "CERT", "KEY", "PASSWORD_FILE", "TIMESTAMP_URL", "TIME")


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def certificate(folder, name, days=2, usage="codeSigning", extensions=()):
    """A self-signed certificate for code signing, or the extended key usage given, with the
    extensions given besides: (PEM certificate, PEM key). Negative days give one that expired
    that many days ago."""
    cert, key = os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key")
    added = [word for extension in extensions for word in ("-addext", extension)]
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         f"/CN={name}", "-addext", f"extendedKeyUsage={usage}", *added, "-keyout", key, "-out",
         cert], check=True)
    if days < 0:
        run(["openssl", "x509", "-in", cert, "-signkey", key, "-days", str(days), "-out", cert],
            check=True)
    return cert, key


def verifies(exe, cert):
    return run(["osslsigncode", "verify", "-CAfile", cert, "-in", exe]).returncode == 0


def signing_time(exe, cert):
    shown = run(["osslsigncode", "verify", "-CAfile", cert, "-in", exe]).stdout
    for line in shown.splitlines():
        if line.strip().startswith("Signing time:"):
            text = line.split(":", 1)[1].strip()
            return datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y %Z").replace(
                tzinfo=datetime.timezone.utc).timestamp()
    return None


def closing_line(said):
    """The last line of the package step's own, before cpack lists what it made."""
    lines = [line for line in said.splitlines() if line.strip()]
    while lines and lines[-1].startswith("CPack: - "):
        lines.pop()
    return lines[-1] if lines else ""


def main():
    source, build, objdump, version, copyright_text = sys.argv[1:6]
    problems = []
    unsigned = open(os.path.join(build, "provctl.exe"), "rb").read()
    outputs = []
    with tempfile.TemporaryDirectory(prefix="provctl-signing-") as top:
        password_file = os.path.join(top, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD)
        wrong_password = os.path.join(top, "wrong-password")
        with open(wrong_password, "w") as f:
            f.write("not-the-password")
        cert, key = certificate(top, "provctl-test-publisher")
        other_cert, other_key = certificate(top, "someone-else")
        expired_cert, expired_key = certificate(top, "expired", days=-1)
        server_cert, server_key = certificate(top, "server-only", usage="serverAuth")
        enciphering_cert, enciphering_key = certificate(
            top, "enciphering-only", extensions=["keyUsage=critical,keyEncipherment"])
        server_pkcs12 = os.path.join(top, "server-only.p12")
        run(["openssl", "pkcs12", "-export", "-in", server_cert, "-inkey", server_key, "-out",
             server_pkcs12, "-passout", f"file:{password_file}"], check=True)
        pkcs12 = os.path.join(top, "publisher.p12")
        run(["openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", pkcs12,
             "-passout", f"file:{password_file}"], check=True)
        now = int(datetime.datetime.now(datetime.timezone.utc).timestamp())
        base_env = {k: v for k, v in os.environ.items() if not k.startswith("PROVCTL_SIGN_")}
        base_env["SOURCE_DATE_EPOCH"] = "1766000000"

        def step(command, env=None, expect_failure=False):
            done = run(command, cwd=source, env=dict(base_env, **(env or {})))
            # CMake wraps a configure's error over lines: the words are compared, not the lines.
            said = " ".join((done.stdout + done.stderr).split())
            outputs.append(said)
            if done.returncode != 0 and not expect_failure:
                problems.append(f"{' '.join(command)} failed: {said[-1500:]}")
                return None
            return said if done.returncode == 0 or expect_failure else None

        def configure(tree, settings=None, env=None, expect_failure=False, extra=()):
            """Configures with every signing variable given, the ones not named empty, unless
            settings is None: then only the environment speaks."""
            words = ["cmake", "--preset", PRESET, "-B", tree, *extra]
            if settings is not None:
                words += [f"-DPROVCTL_SIGN_{name}={settings.get(name, '')}" for name in SETTINGS]
            return step(words, env, expect_failure)

        def package(tree, env=None):
            done = run(["cmake", "--build", tree, "--target", "package"], cwd=source,
                       env=dict(base_env, **(env or {})))
            outputs.append(done.stdout + done.stderr)
            return done

        def install(tree, prefix):
            if step(["cmake", "--build", tree, "--target", "provctl"]) is None:
                return None, ""
            said = step(["cmake", "--install", tree, "--prefix", prefix])
            return (os.path.join(prefix, "provctl.exe") if said is not None else None), said or ""

        # Configures that cannot sign, each stopped with its reason.
        refusals = [
            ({"CERT": cert}, "PROVCTL_SIGN_CERT is given without its key"),
            ({"KEY": key}, "PROVCTL_SIGN_KEY is given without its certificate"),
            ({"PKCS12": os.path.join(top, "absent.p12"), "PASSWORD_FILE": password_file},
             "absent.p12, which does not exist"),
            ({"PKCS12": pkcs12, "PASSWORD_FILE": os.path.join(top, "absent")},
             "absent, which does not exist"),
            ({"CERT": expired_cert, "KEY": expired_key}, "expired on"),
            ({"PKCS12": pkcs12, "PASSWORD_FILE": password_file, "TIME": str(now - 86400 * 3)},
             "lies outside the validity"),
            ({"PKCS12": pkcs12, "PASSWORD_FILE": wrong_password},
             "cannot be read with the password given"),
            ({"CERT": cert, "KEY": other_key}, "is not the key of the certificate"),
            ({"CERT": server_cert, "KEY": server_key},
             "may not sign code: its extended key usage allows TLS Web Server Authentication, "
             "not Code Signing"),
            ({"CERT": enciphering_cert, "KEY": enciphering_key},
             "may not sign code: its key usage allows Key Encipherment, not Digital Signature"),
        ]
        refused = os.path.join(top, "refused")
        for settings, reason in refusals:
            said = configure(refused, settings, expect_failure=True)
            if reason not in said or "Configuring incomplete" not in said:
                problems.append(f"a configure with {settings} does not stop with {reason!r}: "
                                f"{said[-400:]}")

        # Signed from a PKCS#12 file at a fixed time.
        tree = os.path.join(top, "build")
        fixed = {"PKCS12": pkcs12, "PASSWORD_FILE": password_file, "TIME": str(now)}
        said = configure(tree, fixed) or ""
        if "will be signed with the certificate of CN=provctl-test-publisher" not in said or \
                "valid until" not in said:
            problems.append(f"the configure does not say it will sign, and with what: {said}")
        signed, said = install(tree, os.path.join(top, "first"))
        again, _ = install(tree, os.path.join(top, "second"))
        if signed is None or again is None:
            return verdict("signing", problems, "the signing build failed")
        if "Signing provctl.exe with the certificate of CN=provctl-test-publisher" not in said:
            problems.append(f"the install does not say it signs: {said}")
        signed_bytes = open(signed, "rb").read()
        if signed_bytes == unsigned:
            problems.append("provctl.exe was installed unsigned")
        if not verifies(signed, cert):
            problems.append("the signature does not verify against its own certificate")
        shown = run(["osslsigncode", "verify", "-CAfile", cert, "-in", signed]).stdout
        if "Message digest algorithm  : SHA256" not in shown:
            problems.append("the signature's digest is not SHA-256")
        if open(again, "rb").read() != signed_bytes:
            problems.append("two signings at one fixed time differ")
        if signing_time(signed, cert) != now:
            problems.append(f"signed at {signing_time(signed, cert)}, asked for {now}")

        # The package target signs the MSI as well, from the zip's signed provctl.exe, and ends
        # its own work with the line that says so.
        msi = os.path.join(tree, f"provctl-{version}-win64.msi")
        packed = []
        for _ in range(2):
            done = package(tree)
            packed.append(open(msi, "rb").read() if os.path.exists(msi) else b"")
        closing = closing_line(done.stdout)
        if done.returncode != 0 or "signed with the certificate of CN=provctl-test-publisher, " \
                "provctl.exe and " not in closing:
            problems.append(f"the package target does not end saying it signed: {done.stdout}")
        if not verifies(msi, cert) or verifies(msi, other_cert):
            problems.append("the MSI's signature does not verify against its own certificate "
                            "alone")
        if packed[0] != packed[1]:
            problems.append("two MSIs signed at one fixed time differ")
        extracted = os.path.join(top, "extracted")
        run(["msiextract", "-C", extracted, msi], check=True)
        found = [os.path.join(folder, name) for folder, _, names in os.walk(extracted)
                 for name in names if name == "provctl.exe"]
        if len(found) != 1 or open(found[0], "rb").read() != signed_bytes:
            problems.append(f"the MSI's provctl.exe is not the signed one: {found}")

        forged = os.path.join(top, "forged.exe")
        run(["osslsigncode", "sign", "-certs", other_cert, "-key", other_key, "-h", "sha256",
             "-in", os.path.join(build, "provctl.exe"), "-out", forged], check=True)
        if verifies(forged, cert):
            problems.append("another certificate's signature verifies against the publisher's")

        checked = run([sys.executable, os.path.join(os.path.dirname(__file__),
                                                    "executable.py"),
                       signed, objdump, version, copyright_text])
        if checked.returncode != 0:
            problems.append(f"the signed executable fails its check: {checked.stdout}")

        stripped = os.path.join(top, "stripped.exe")
        run(["osslsigncode", "remove-signature", "-in", signed, "-out", stripped], check=True)
        if open(stripped, "rb").read() != unsigned:
            problems.append("without its signature the file is not the unsigned build")

        detached = os.path.join(tree, f"provctl-{version}-win64.exe.sig")
        attached = os.path.join(top, "attached.exe")
        done = run(["osslsigncode", "attach-signature", "-sigin", detached, "-CAfile", cert,
                    "-in", os.path.join(build, "provctl.exe"), "-out", attached])
        if done.returncode != 0 or not os.path.exists(attached) or \
                open(attached, "rb").read() != signed_bytes:
            problems.append(f"the detached signature does not attach: {done.stdout}{done.stderr}")

        with open(os.path.join(os.path.dirname(signed), "README.txt"), encoding="latin-1") as f:
            text = f.read()
            if "carries an Authenticode signature" not in text:
                problems.append("README.txt of a signed build does not say it is signed")
            if hashlib.sha256(signed_bytes).hexdigest() not in text:
                problems.append("README.txt of a signed build does not give the signed file's "
                                "SHA-256")
            # The Authenticode hash: osslsigncode's, as the signature holds it, and this test's
            # own; a signature leaves it as the unsigned file's.
            shown = re.search(r"Calculated message digest : ([0-9A-F]+)", run(
                ["osslsigncode", "verify", "-CAfile", cert, "-in", signed]).stdout)
            hashes = {authenticode(signed_bytes, "sha256"), authenticode(unsigned, "sha256"),
                      shown.group(1).lower() if shown else None}
            if len(hashes) != 1 or f"\n  {min(hashes)}\n" not in text.replace("\r\n", "\n"):
                problems.append(f"README.txt of a signed build does not give the Authenticode "
                                f"SHA-256 that osslsigncode and this test compute: {hashes}")

        # No fixed time: signed now, though SOURCE_DATE_EPOCH lies before the certificate.
        configure(tree, dict(fixed, TIME=""))
        current, _ = install(tree, os.path.join(top, "now"))
        when = signing_time(current, cert) if current else None
        if when is None or abs(when - now) > 3600:
            problems.append(f"signed at {when} without a fixed time; now is {now}")

        # The environment reaches a tree configured before, and PEM files sign.
        pem_env = {"PROVCTL_SIGN_PKCS12": "", "PROVCTL_SIGN_CERT": other_cert,
                   "PROVCTL_SIGN_KEY": other_key, "PROVCTL_SIGN_PASSWORD_FILE": "",
                   "PROVCTL_SIGN_TIME": ""}
        said = configure(tree, env=pem_env) or ""
        pem, _ = install(tree, os.path.join(top, "pem"))
        if "will be signed with the certificate of CN=someone-else" not in said or pem is None \
                or not verifies(pem, other_cert):
            problems.append(f"the environment's PEM files did not sign: {said}")

        # Emptied, the variables build unsigned, and the earlier signature goes.
        said = configure(tree, env={name: "" for name in pem_env}) or ""
        plain, said_install = install(tree, os.path.join(top, "plain"))
        if "will not be signed" not in said or "is not signed" not in said_install or \
                plain is None or open(plain, "rb").read() != unsigned or os.path.exists(detached):
            problems.append(f"emptied variables do not build unsigned cleanly: {said}"
                            f"{said_install}")
        # Variables set in the environment without a configure: the package target says it does
        # not sign, and that they do not count yet.
        done = package(tree, {"PROVCTL_SIGN_PKCS12": pkcs12})
        closing = closing_line(done.stdout)
        if done.returncode != 0 or "NOT signed" not in closing or \
                "PROVCTL_SIGN_PKCS12" not in closing or verifies(msi, cert):
            problems.append(f"an unsigned package does not end saying so: {done.stdout}")

        # Package steps that fail, each after a whole signed release was made in the tree: the
        # reason said once, and nothing of that release left, nor a README.txt that says the
        # exe is signed. The PKCS#12 file gone since the configure; replaced since by one of a
        # certificate for server authentication alone, whose signature the build's verification
        # refuses; an osslsigncode that signs the exe but not the MSI.
        osslsigncode = shutil.which("osslsigncode")
        no_msi = os.path.join(top, "osslsigncode-no-msi")
        with open(no_msi, "w") as f:
            f.write("#!/bin/sh\n"
                    'for a; do case "$a" in *.msi) [ "$1" = sign ] && '
                    '{ echo "no MSI signed here" >&2; exit 1; };; esac; done\n'
                    f'exec "{osslsigncode}" "$@"\n')
        os.chmod(no_msi, 0o755)
        changing = os.path.join(top, "changing.p12")
        kept = {"PKCS12": pkcs12, "PASSWORD_FILE": password_file}
        kept_changing = {"PKCS12": changing, "PASSWORD_FILE": password_file}
        failures = [
            # (what, the release's settings, what then changes, the words the failing step must
            #  say once, whether the exe's signing fails)
            ("the PKCS#12 file gone", kept_changing, lambda: os.remove(changing),
             "Failed to read PKCS#12 file", True),
            ("the PKCS#12 file now of a certificate that may not sign code", kept_changing,
             lambda: shutil.copy(server_pkcs12, changing),
             f"the certificate in {changing} may not sign code", True),
            ("the MSI's signing alone", kept,
             lambda: configure(tree, kept, extra=[f"-DOSSLSIGNCODE={no_msi}"]),
             f"Signing provctl-{version}-win64.msi failed", False),
        ]
        release = [os.path.join(tree, f"provctl-{version}-win64{suffix}")
                   for suffix in (".zip", ".zip.sha256", ".exe.sig", ".msi", ".msi.sha256")]
        readme = os.path.join(os.path.dirname(signed), "README.txt")
        for what, first, change, words, exe_fails in failures:
            shutil.copy(pkcs12, changing)
            configure(tree, first, extra=[f"-DOSSLSIGNCODE={osslsigncode}"])
            step(["cmake", "--build", tree, "--target", "package"])
            made = all(os.path.exists(path) for path in release)
            change()
            said = step(["cmake", "--build", tree, "--target", "package"], expect_failure=True)
            if not made or said.count(words) != 1:
                problems.append(f"{what}: the package step does not say {words!r} once: "
                                f"{said[-1500:]}")
            if "Problem copying the package" in said and \
                    "cpack reports next as \"Problem copying the package\"" not in said:
                problems.append(f"{what}: cpack's \"Problem copying the package\" follows "
                                f"unexplained")
            left = [os.path.basename(path) for path in release if os.path.exists(path)]
            if left:
                problems.append(f"{what}: the failed package step leaves {left}")
            if exe_fails:
                # Installed over the signed release: the unsigned provctl.exe it leaves has no
                # README.txt beside it that says it is signed.
                step(["cmake", "--install", tree, "--prefix", os.path.dirname(signed)],
                     expect_failure=True)
                if os.path.exists(readme) and "carries an Authenticode signature" in \
                        open(readme, encoding="latin-1").read():
                    problems.append(f"{what}: the failed signing leaves a README.txt that says "
                                    f"the exe is signed")

        written = []
        for folder, _, files in os.walk(top):
            for name in files:
                path = os.path.join(folder, name)
                if path != password_file and not os.path.islink(path) and \
                        PASSWORD.encode() in open(path, "rb").read():
                    written.append(os.path.relpath(path, top))
        if written or any(PASSWORD in output for output in outputs):
            problems.append(f"the password is in the build's output or files: {written}")
    return verdict("signing", problems,
                   f"{len(refusals)} configures refused; signed, verified, stripped, "
                   f"re-attached, at a fixed time and now, from PKCS#12, PEM and the environment; "
                   f"the MSI signed and verified; "
                   f"unsigned once emptied; {len(failures)} failed package steps cleaned up")


if __name__ == "__main__":
    sys.exit(main())
