"""What the test scripts share: the platform's statuses, the way the tool prints them, and how a
test run as root drops to an unprivileged account."""

STATUS_UNSUCCESSFUL = 0xC0000001
STATUS_INVALID_PARAMETER = 0xC000000D
STATUS_ACCESS_DENIED = 0xC0000022
STATUS_OBJECT_TYPE_MISMATCH = 0xC0000024
STATUS_OBJECT_NAME_INVALID = 0xC0000033
STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034
STATUS_OBJECT_NAME_COLLISION = 0xC0000035
STATUS_INVALID_OWNER = 0xC000005A
STATUS_DISK_FULL = 0xC000007F
STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2
STATUS_IO_TIMEOUT = 0xC00000B5
STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA
STATUS_FILE_CORRUPT_ERROR = 0xC0000102
STATUS_NAME_TOO_LONG = 0xC0000106
STATUS_NOT_FOUND = 0xC0000225

# The exit status CTest reads as "skipped".
SKIPPED = 77
# The unprivileged account a test run as root becomes.
NOBODY_ID = 65534
NOBODY = ["setpriv", f"--reuid={NOBODY_ID}", f"--regid={NOBODY_ID}", "--clear-groups", "--"]


def printed(status):
    """A status as the tool's status line writes it: signed decimal."""
    return status - (1 << 32) if status & 0x80000000 else status
