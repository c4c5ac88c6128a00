#include "store/status.h"

#include <cerrno>

namespace {
const NTSTATUS statusDiskFull = static_cast<NTSTATUS>(0xC000007FL);
}

NTSTATUS statusFromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return STATUS_ACCESS_DENIED;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENOMEM:
        return STATUS_NO_MEMORY;
    case ENOSPC:
        return statusDiskFull;
    default:
        return STATUS_UNSUCCESSFUL;
    }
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
    case SQLITE_NOMEM:
        return STATUS_NO_MEMORY;
    case SQLITE_FULL:
        return statusDiskFull;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}
