#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include "platform/cng.h"

namespace store {

// What an SQLite result code means to a CNG caller.
NTSTATUS statusFromSqlite(sqlite3 *db, int rc);
// What a failed file-system call's errno means to a CNG caller.
NTSTATUS statusFromErrno(int error);
// STATUS_SUCCESS for a regular file; otherwise what a CNG caller is told of what lies there.
NTSTATUS statusFromFileType(mode_t mode);

} // namespace store
