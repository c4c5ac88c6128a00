#include "store/status.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
        return STATUS_DISK_FULL;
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

void noteSqliteLog(void *loggedErrno, int code, const char *message) {
    // The unix VFS logs a failed call as "os_unix.c:LINE: (ERRNO) call(path) - reason".
    const char *number = std::strstr(message, ": (");
    if ((code & 0xFF) == SQLITE_IOERR && number != nullptr) {
        *static_cast<int *>(loggedErrno) = static_cast<int>(std::strtol(number + 3, nullptr, 10));
    }
}

} // namespace store
