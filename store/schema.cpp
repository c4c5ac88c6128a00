#include "store/schema.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "store/status.h"

namespace {

// "CNGS": tells our store from any other SQLite file.
const int applicationId = 0x434E4753;
const int schemaVersion = 1;

const char *const schemaSql = R"sql(
PRAGMA application_id = 1129203539;
PRAGMA user_version = 1;
BEGIN;
CREATE TABLE provider (
    id INTEGER PRIMARY KEY,
    name BLOB NOT NULL UNIQUE,
    image BLOB NOT NULL
);
CREATE TABLE provider_alias (
    provider INTEGER NOT NULL,
    position INTEGER NOT NULL,
    alias BLOB NOT NULL,
    PRIMARY KEY (provider, position)
) WITHOUT ROWID;
CREATE TABLE image_interface (
    provider INTEGER NOT NULL,
    position INTEGER NOT NULL,
    interface INTEGER NOT NULL,
    flags INTEGER NOT NULL,
    PRIMARY KEY (provider, position)
) WITHOUT ROWID;
CREATE TABLE image_function (
    provider INTEGER NOT NULL,
    interface_position INTEGER NOT NULL,
    position INTEGER NOT NULL,
    name BLOB NOT NULL,
    PRIMARY KEY (provider, interface_position, position)
) WITHOUT ROWID;
CREATE TABLE context_function (
    id INTEGER PRIMARY KEY,
    config_table INTEGER NOT NULL,
    interface INTEGER NOT NULL,
    name BLOB NOT NULL,
    UNIQUE (config_table, interface, name)
);
CREATE TABLE context_provider (
    function INTEGER NOT NULL,
    provider BLOB NOT NULL,
    position INTEGER NOT NULL,
    PRIMARY KEY (function, provider)
) WITHOUT ROWID;
CREATE INDEX context_provider_order ON context_provider (function, position);
COMMIT;
)sql";

NTSTATUS readPragma(sqlite3 *db, const char *sql, int *value) {
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            *value = sqlite3_column_int(statement, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    return statusFromSqlite(db, rc);
}

// SQLite trusts the file's length over a stale header, so a cut-off store would otherwise look
// whole and take writes: the header's page count must cover exactly the bytes on disk. The file
// is only stat'ed: opening and closing it here would drop SQLite's POSIX locks on it.
NTSTATUS checkLength(sqlite3 *db, const char *path) {
    int pages = 0;
    int pageSize = 0;
    NTSTATUS status = readPragma(db, "PRAGMA page_count", &pages);
    if (status >= 0) {
        status = readPragma(db, "PRAGMA page_size", &pageSize);
    }
    if (status < 0) {
        return status;
    }
    struct stat info = {};
    if (stat(path, &info) != 0) {
        return statusFromErrno(errno);
    }
    const std::int64_t expected = static_cast<std::int64_t>(pages) * pageSize;
    return expected == info.st_size ? STATUS_SUCCESS : STATUS_FILE_CORRUPT_ERROR;
}

} // namespace

NTSTATUS createSchema(sqlite3 *db) {
    return statusFromSqlite(db, sqlite3_exec(db, schemaSql, nullptr, nullptr, nullptr));
}

NTSTATUS checkSchema(sqlite3 *db, const char *path) {
    int id = 0;
    int version = 0;
    NTSTATUS status = readPragma(db, "PRAGMA application_id", &id);
    if (status >= 0) {
        status = readPragma(db, "PRAGMA user_version", &version);
    }
    if (status < 0) {
        return status;
    }
    if (id != applicationId || version != schemaVersion) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    return checkLength(db, path);
}
