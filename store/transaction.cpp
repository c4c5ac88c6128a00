#include "store/transaction.h"

#include "store/schema.h"
#include "store/status.h"

namespace store {

NTSTATUS beginChecked(StoreConnection *connection) {
    sqlite3 *db = connection->db;
    const int rc = sqlite3_exec(db, connection->writes ? "BEGIN IMMEDIATE" : "BEGIN", nullptr,
                                nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return statusFromSqlite(db, rc);
    }
    const NTSTATUS status = checkLength(db, sqlite3_db_filename(db, "main"), connection->wal);
    if (status >= 0 && !connection->writes) {
        // A listing reads every page once: a cache bigger than a few pages only takes memory. Set
        // here, in the transaction: the pragma needs the schema, which read before it would have
        // cost a read transaction of its own. A connection that writes keeps its cache.
        sqlite3_exec(db, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
    }
    return status;
}

NTSTATUS finish(StoreConnection *connection, NTSTATUS status) {
    sqlite3 *db = connection->db;
    if (status >= 0) {
        connection->loggedErrno = 0;
        const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        status = statusFromSqlite(db, rc);
        if ((rc & 0xFF) == SQLITE_IOERR && connection->loggedErrno != 0) {
            // A sync that failed, whose errno SQLite no longer has by now.
            status = statusFromErrno(connection->loggedErrno);
        }
    }
    if (status < 0 && !sqlite3_get_autocommit(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return status;
}

NTSTATUS beginRead(StoreConnection *connection, bool *missing) {
    NTSTATUS status = openForRead(connection, false, missing);
    if (status >= 0 && !*missing) {
        status = beginChecked(connection);
        if (status < 0 && sqlite3_extended_errcode(connection->db) == SQLITE_READONLY_RECOVERY) {
            // A writer has the index open but has not rebuilt it yet: rebuilt here, as it would.
            closeConnection(connection);
            status = openForRead(connection, true, missing);
            if (status >= 0 && !*missing) {
                status = beginChecked(connection);
            }
        }
    }
    if (status < 0 && connection->db != nullptr) {
        finish(connection, status);
    }
    return status;
}

} // namespace store
