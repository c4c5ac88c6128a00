#include "store/status.h"

#include <sys/stat.h>

#include <cerrno>

namespace store {

NTSTATUS statusFromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case EROFS:
        return STATUS_MEDIA_WRITE_PROTECTED;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENOMEM:
        return STATUS_NO_MEMORY;
    case ENOSPC:
    case EDQUOT:
        return STATUS_DISK_FULL;
    case ENXIO: // a socket, or a device with nothing behind it
        return STATUS_OBJECT_TYPE_MISMATCH;
    case ENAMETOOLONG:
        return STATUS_NAME_TOO_LONG;
    default:
        return STATUS_UNSUCCESSFUL;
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
                   : STATUS_UNSUCCESSFUL;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return STATUS_FILE_CORRUPT_ERROR;
    case SQLITE_BUSY:
        return STATUS_IO_TIMEOUT;
    case SQLITE_NOMEM:
        return STATUS_NO_MEMORY;
    case SQLITE_FULL:
        return STATUS_DISK_FULL;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

} // namespace store
