#!/usr/bin/env python3
"""The release's signing step, with throwaway certificates made here: a build given a PKCS#12 file
and a password file, then PEM files, signs provctl.exe as it is installed. The signature verifies
against its own certificate and not against another's; the signed file still passes the
executable check; removing the signature gives back the unsigned build's bytes; the detached
signature re-attached to those bytes gives the signed file again; two signings at a fixed time are
the same bytes; README.txt says the build is signed; and the password is in no output of the build
and in no file it writes.

  check_signing.py SOURCE_DIR BUILD_DIR OBJDUMP VERSION COPYRIGHT
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verdict import verdict  # noqa: E402

PASSWORD = "throwaway-password-4711"


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def certificate(folder, name):
    """A self-signed code-signing certificate: (PEM certificate, PEM key)."""
    cert, key = os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         f"/CN={name}", "-addext", "extendedKeyUsage=codeSigning", "-keyout", key, "-out", cert],
        check=True)
    return cert, key


def verifies(exe, cert):
    return run(["osslsigncode", "verify", "-CAfile", cert, "-in", exe]).returncode == 0


def main():
    source, build, objdump, version, copyright_text = sys.argv[1:6]
    problems = []
    unsigned = open(os.path.join(build, "provctl.exe"), "rb").read()
    with tempfile.TemporaryDirectory(prefix="provctl-signing-") as top:
        password_file = os.path.join(top, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD)
        cert, key = certificate(top, "provctl-test-publisher")
        other_cert, other_key = certificate(top, "someone-else")
        pkcs12 = os.path.join(top, "publisher.p12")
        run(["openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", pkcs12,
             "-passout", f"file:{password_file}"], check=True)

        tree = os.path.join(top, "build")
        env = dict(os.environ, SOURCE_DATE_EPOCH="1766000000")
        outputs = []

        def configure_and_install(prefix, *settings):
            for command in (["cmake", "--preset", "windows", "-B", tree, "-DBUILD_TESTING=OFF",
                             *settings],
                            ["cmake", "--build", tree, "--target", "provctl"],
                            ["cmake", "--install", tree, "--prefix", prefix]):
                done = run(command, cwd=source, env=env)
                outputs.append(done.stdout + done.stderr)
                if done.returncode != 0:
                    problems.append(f"{' '.join(command)} failed: {done.stdout}{done.stderr}")
                    return None
            return os.path.join(prefix, "provctl.exe")

        signed = configure_and_install(os.path.join(top, "first"),
                                       f"-DPROVCTL_SIGN_PKCS12={pkcs12}",
                                       f"-DPROVCTL_SIGN_PASSWORD_FILE={password_file}")
        again = configure_and_install(os.path.join(top, "second"))
        if signed is None or again is None:
            return verdict("signing", problems, "the signing build failed")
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

        forged = os.path.join(top, "forged.exe")
        run(["osslsigncode", "sign", "-certs", other_cert, "-key", other_key, "-h", "sha256",
             "-in", os.path.join(build, "provctl.exe"), "-out", forged], check=True)
        if verifies(forged, cert):
            problems.append("another certificate's signature verifies against the publisher's")

        checked = run([sys.executable, os.path.join(os.path.dirname(__file__),
                                                    "check_executable.py"),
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

        with open(os.path.join(tree, "README.txt"), encoding="latin-1") as f:
            if "carries an Authenticode signature" not in f.read():
                problems.append("README.txt of a signed build does not say it is signed")

        pem = configure_and_install(os.path.join(top, "pem"), "-DPROVCTL_SIGN_PKCS12=",
                                    f"-DPROVCTL_SIGN_CERT={other_cert}",
                                    f"-DPROVCTL_SIGN_KEY={other_key}",
                                    "-DPROVCTL_SIGN_PASSWORD_FILE=")
        if pem is None or not verifies(pem, other_cert):
            problems.append("a build given PEM files did not sign with them")

        written = []
        for folder, _, files in os.walk(tree):
            for name in files:
                path = os.path.join(folder, name)
                if not os.path.islink(path) and PASSWORD.encode() in open(path, "rb").read():
                    written.append(os.path.relpath(path, tree))
        if written or any(PASSWORD in output for output in outputs):
            problems.append(f"the password is in the build's output or files: {written}")
    return verdict("signing", problems, "signed, verified, stripped, re-attached, PEM and PKCS#12")


if __name__ == "__main__":
    sys.exit(main())
