/*
 * Runs the store's SQL and answers in NTSTATUS. A prepared statement is the caller's until a
 * failed binding or one of the stepping calls finalizes it, so each serves one run.
 */
#include "store/statement.h"

#include "store/status.h"

namespace store {

NTSTATUS prepare(sqlite3 *db, const char *sql, sqlite3_stmt **statement) {
    return statusFromSqlite(db, sqlite3_prepare_v2(db, sql, -1, statement, nullptr));
}

NTSTATUS runSql(sqlite3 *db, const char *sql) {
    return statusFromSqlite(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

NTSTATUS boundOrFinalized(sqlite3 *db, sqlite3_stmt **statement, int rc) {
    if (rc == SQLITE_OK) {
        return STATUS_SUCCESS;
    }
    // Cleared as well, since finalizing null does nothing but finalizing a stale pointer would
    // free it twice.
    sqlite3_finalize(*statement);
    *statement = nullptr;
    return statusFromSqlite(db, rc);
}

NTSTATUS runToEnd(sqlite3 *db, sqlite3_stmt *statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? STATUS_SUCCESS : statusFromSqlite(db, rc);
}

NTSTATUS readInteger(sqlite3 *db, sqlite3_stmt *statement, sqlite3_int64 *value, bool *found) {
    const int rc = sqlite3_step(statement);
    *found = rc == SQLITE_ROW;
    // Read before the finalize, which ends the row; without a row *value stays as it was.
    if (*found) {
        *value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    // No row is still a success, told apart only by *found.
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? STATUS_SUCCESS : statusFromSqlite(db, rc);
}

} // namespace store
