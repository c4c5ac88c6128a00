#include "store/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::uint32_t bigEndian(const unsigned char *bytes, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// SQLite trusts the file's length over a stale header, so a cut-off store would otherwise look
// whole and take writes; its header must account for exactly the pages on disk.
NTSTATUS checkLength(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    unsigned char header[100];
    struct stat info = {};
    const bool read = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                      fstat(fd, &info) == 0;
    close(fd);
    if (!read) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    std::uint64_t pageSize = bigEndian(header + 16, 2);
    if (pageSize == 1) {
        pageSize = 65536;
    }
    const std::uint64_t pages = bigEndian(header + 28, 4);
    const bool headerSizeValid = bigEndian(header + 24, 4) == bigEndian(header + 92, 4);
    if (!headerSizeValid || pages * pageSize != static_cast<std::uint64_t>(info.st_size)) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    return STATUS_SUCCESS;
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
    return checkLength(path);
}
