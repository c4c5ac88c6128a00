#include "store/status.h"

#include <sys/stat.h>

#include <cerrno>

namespace store {

// Each failure a kind of its own, as Windows' own file system calls would answer it: a script
// tells a full disk from a missing folder from a lost lock by the status alone.
NTSTATUS statusFromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case EROFS:
        return STATUS_MEDIA_WRITE_PROTECTED;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENOTDIR: // a file, a FIFO or a device on the way to the store
        return STATUS_NOT_A_DIRECTORY;
    case ENOENT: // a folder on the way taken away under the call
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case ELOOP:
        return STATUS_REPARSE_POINT_NOT_RESOLVED;
    case ENOMEM:
        return STATUS_NO_MEMORY;
    case ENOSPC:
    case EDQUOT:
        return STATUS_DISK_FULL;
    case EFBIG:
    case EOVERFLOW:
        return STATUS_FILE_TOO_LARGE;
    case EMFILE:
    case ENFILE:
        return STATUS_TOO_MANY_OPENED_FILES;
    case EIO:
        return STATUS_IO_DEVICE_ERROR;
    case EAGAIN: // a lease another process holds on the file
    case EBUSY:
    case ETXTBSY:
        return STATUS_SHARING_VIOLATION;
    case ESTALE:
        return STATUS_FILE_INVALID;
    case ENXIO: // a socket, or a device with nothing behind it
        return STATUS_OBJECT_TYPE_MISMATCH;
    case ENAMETOOLONG:
        return STATUS_NAME_TOO_LONG;
    case ETIMEDOUT:
        return STATUS_IO_TIMEOUT;
    case EINVAL:
    case ENOLCK:
    case ENOSYS:
    case EOPNOTSUPP:
        return STATUS_NOT_SUPPORTED; // what the file system cannot do, such as a sync or a lock
    default:
        return STATUS_UNEXPECTED_IO_ERROR;
    }
}

NTSTATUS statusFromFileType(mode_t mode) {
    return S_ISREG(mode)   ? STATUS_SUCCESS
           : S_ISDIR(mode) ? STATUS_FILE_IS_A_DIRECTORY
                           : STATUS_OBJECT_TYPE_MISMATCH;
}

NTSTATUS statusFromSqlite(sqlite3 *db, int rc) {
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return STATUS_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return STATUS_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
        return db != nullptr && sqlite3_system_errno(db) != 0
                   ? statusFromErrno(sqlite3_system_errno(db))
                   : STATUS_IO_DEVICE_ERROR;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
        return STATUS_FILE_CORRUPT_ERROR;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return STATUS_IO_TIMEOUT;
    case SQLITE_NOMEM:
        return STATUS_NO_MEMORY;
    case SQLITE_FULL:
        return STATUS_DISK_FULL;
    case SQLITE_TOOBIG:
        return STATUS_FILE_TOO_LARGE;
    default:
        // Every store lives in memory once read: what else SQLite answers is a fault of its own
        // or of the store's rows, not of a file.
        return STATUS_INTERNAL_DB_ERROR;
    }
}

} // namespace store
