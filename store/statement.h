#pragma once

#include <sqlite3.h>

#include "platform/cng.h"

namespace store {

NTSTATUS prepare(sqlite3 *db, const char *sql, sqlite3_stmt **statement);
// Where rc, what binding its values gave, is an error: finalizes *statement and says why.
NTSTATUS boundOrFinalized(sqlite3 *db, sqlite3_stmt **statement, int rc);
// Steps a statement that returns no rows to its end and finalizes it.
NTSTATUS runToEnd(sqlite3 *db, sqlite3_stmt *statement);
// Steps a statement for one integer; *found tells whether a row came back. Finalizes it.
NTSTATUS readInteger(sqlite3 *db, sqlite3_stmt *statement, sqlite3_int64 *value, bool *found);

} // namespace store
