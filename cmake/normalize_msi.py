#!/usr/bin/env python3
"""Makes an MSI's bytes depend on its content alone. wixl writes a random package code and the
time of the build into the summary information; this sets both times (created, last saved) to the
given seconds since 1970, and the package code to a name-based UUID of the SHA-256 of the file as
it is with those times and a zero package code: other content gives another package code, as
Windows Installer requires of a package, and the same content the same one. It works through
libmsi, the library of msitools that wixl and msibuild are built on; msibuild sets no times.

  normalize_msi.py MSI SECONDS
"""
import ctypes
import hashlib
import sys
import uuid

# libmsi's LIBMSI_DB_FLAGS_TRANSACT and its summary properties.
TRANSACT = 4
UUID, CREATED_TM, LASTSAVED_TM = 9, 12, 13
ZERO = "{00000000-0000-0000-0000-000000000000}"
# The package codes of this project's MSIs, as names in this space.
NAMESPACE = uuid.UUID("8341B588-BD2A-4082-9BA3-E070D59BEE0F")
# FILETIME counts 100 ns from 1601.
EPOCH_AS_FILETIME = 116444736000000000


class GError(ctypes.Structure):
    _fields_ = [("domain", ctypes.c_uint32), ("code", ctypes.c_int), ("message", ctypes.c_char_p)]


def library():
    lib = ctypes.CDLL("libmsi.so.0")
    pointer, error = ctypes.c_void_p, ctypes.POINTER(ctypes.POINTER(GError))
    for name, result, arguments in (
            ("libmsi_database_new", pointer,
             [ctypes.c_char_p, ctypes.c_uint, ctypes.c_char_p, error]),
            ("libmsi_database_commit", ctypes.c_int, [pointer, error]),
            ("libmsi_summary_info_new", pointer, [pointer, ctypes.c_uint, error]),
            ("libmsi_summary_info_set_filetime", ctypes.c_int,
             [pointer, ctypes.c_int, ctypes.c_uint64, error]),
            ("libmsi_summary_info_set_string", ctypes.c_int,
             [pointer, ctypes.c_int, ctypes.c_char_p, error]),
            ("libmsi_summary_info_persist", ctypes.c_int, [pointer, error]),
            ("g_object_unref", None, [pointer])):
        function = getattr(lib, name)
        function.restype, function.argtypes = result, arguments
    return lib


def check(done, error, what):
    if not done:
        reason = error.contents.message.decode(errors="replace") if error else "no reason given"
        raise SystemExit(f"normalize_msi: {what} failed: {reason}")
    return done


def set_summary(lib, path, filetime, package_code):
    error = ctypes.POINTER(GError)()
    database = check(lib.libmsi_database_new(path.encode(), TRANSACT, None, ctypes.byref(error)),
                     error, f"opening {path}")
    summary = check(lib.libmsi_summary_info_new(database, 3, ctypes.byref(error)), error,
                    "reading the summary information")
    for field in (CREATED_TM, LASTSAVED_TM):
        check(lib.libmsi_summary_info_set_filetime(summary, field, filetime, ctypes.byref(error)),
              error, "setting a time")
    check(lib.libmsi_summary_info_set_string(summary, UUID, package_code.encode(),
                                             ctypes.byref(error)), error,
          "setting the package code")
    check(lib.libmsi_summary_info_persist(summary, ctypes.byref(error)), error,
          "writing the summary information")
    check(lib.libmsi_database_commit(database, ctypes.byref(error)), error, f"writing {path}")
    lib.g_object_unref(summary)
    lib.g_object_unref(database)


def main():
    path, seconds = sys.argv[1], int(sys.argv[2])
    lib = library()
    filetime = seconds * 10_000_000 + EPOCH_AS_FILETIME
    set_summary(lib, path, filetime, ZERO)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    code = "{" + str(uuid.uuid5(NAMESPACE, digest)).upper() + "}"
    set_summary(lib, path, filetime, code)
    print(f"{path}: package code {code}, summary times {seconds}")


if __name__ == "__main__":
    main()
