#pragma once

#include <sqlite3.h>

#include "platform/cng.h"

namespace store {

NTSTATUS prepare(sqlite3 *db, const char *sql, sqlite3_stmt **statement);
// Runs statements that return no rows.
NTSTATUS runSql(sqlite3 *db, const char *sql);
// The first of two result codes that is an error: codes are not flags, and or-ing two would make
// a third.
inline int firstError(int rc, int next) {
    return rc != SQLITE_OK ? rc : next;
}
// Where rc, what binding its values gave, is an error: finalizes *statement and says why.
NTSTATUS boundOrFinalized(sqlite3 *db, sqlite3_stmt **statement, int rc);
// Steps a statement that returns no rows to its end and finalizes it.
NTSTATUS runToEnd(sqlite3 *db, sqlite3_stmt *statement);
// Steps a statement for one integer; *found tells whether a row came back. Finalizes it.
NTSTATUS readInteger(sqlite3 *db, sqlite3_stmt *statement, sqlite3_int64 *value, bool *found);

} // namespace store
