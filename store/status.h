#pragma once

#include <sqlite3.h>

#include "platform/cng.h"

namespace store {

// What an SQLite result code means to a CNG caller.
NTSTATUS statusFromSqlite(sqlite3 *db, int rc);
// What a failed file-system call's errno means to a CNG caller.
NTSTATUS statusFromErrno(int error);
// SQLite's log (SQLITE_CONFIG_LOG): keeps in *loggedErrno the errno of the last system call it
// reports failed.
void noteSqliteLog(void *loggedErrno, int code, const char *message);

} // namespace store
