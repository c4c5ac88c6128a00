#include "store/schema.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/registry_names.h"
#include "store/status.h"

namespace store {

namespace {

// "CNGS": tells our store from any other SQLite file.
const std::uint32_t applicationId = 0x434E4753;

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

// Layout 2 keeps beside each name the key it compares by (registry_names.h). Names are not
// unique by key: a store of layout 1 may hold two that differ only in case, and keeps both.
const char *const layout2Sql = R"sql(
ALTER TABLE provider ADD COLUMN name_key BLOB;
ALTER TABLE context_function ADD COLUMN name_key BLOB;
ALTER TABLE context_provider ADD COLUMN provider_key BLOB;
UPDATE provider SET name_key = registry_key(name);
UPDATE context_function SET name_key = registry_key(name);
UPDATE context_provider SET provider_key = registry_key(provider);
CREATE INDEX provider_name_key ON provider (name_key);
CREATE INDEX context_function_name_key ON context_function (config_table, interface, name_key);
CREATE INDEX context_provider_key ON context_provider (function, provider_key);
PRAGMA user_version = 2;
)sql";

// The layout's version, the store's length in pages and the size of a page, as the transaction
// sees them. The version comes first: reading it needs no schema, so the transaction's read
// starts there and the schema is then read within it, not in a read of its own. Plain pragmas:
// their table-valued forms cost a virtual table each.
const char *const headerSql = "PRAGMA user_version; PRAGMA page_count; PRAGMA page_size";
const int headerValues = 3;

int collectValue(void *values, int columns, char **texts, char **) {
    auto *next = static_cast<sqlite3_int64 **>(values);
    if (columns != 1 || texts[0] == nullptr) {
        return 1;
    }
    *(*next)++ = std::strtoll(texts[0], nullptr, 10);
    return 0;
}

NTSTATUS readHeader(sqlite3 *db, sqlite3_int64 header[headerValues]) {
    sqlite3_int64 *next = header;
    const int rc = sqlite3_exec(db, headerSql, collectValue, &next, nullptr);
    if (rc == SQLITE_OK && next != header + headerValues) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    return statusFromSqlite(db, rc);
}

} // namespace

NTSTATUS buildEmptyStore(unsigned char **image, sqlite3_int64 *size) {
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, schemaSql, nullptr, nullptr, nullptr);
    }
    NTSTATUS status = statusFromSqlite(db, rc);
    // Made as a store of layout 1 is moved forward, so both come out the same.
    if (status >= 0) {
        status = moveLayoutForward(db);
    }
    if (status >= 0) {
        *image = sqlite3_serialize(db, "main", size, 0);
        status = *image != nullptr && *size >= storeHeaderSize ? STATUS_SUCCESS : STATUS_NO_MEMORY;
    }
    sqlite3_close(db);
    return status;
}

bool isWalHeader(const unsigned char header[storeHeaderSize]) {
    return header[18] == 2 && header[19] == 2;
}

std::int64_t storeSizeInHeader(const unsigned char header[storeHeaderSize]) {
    // The page count is trusted only while the change counter and its valid-for copy agree.
    const std::uint32_t pages = bigEndian(header + 28);
    if (pages == 0 || changeCounterInHeader(header) != bigEndian(header + 92)) {
        return -1;
    }
    return static_cast<std::int64_t>(pages) * pageSizeInHeader(header);
}

std::uint32_t bigEndian(const unsigned char *bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

std::uint32_t pageSizeInHeader(const unsigned char header[storeHeaderSize]) {
    const std::uint32_t size = header[16] << 8 | header[17];
    return size == 1 ? 65536 : size;
}

std::uint32_t changeCounterInHeader(const unsigned char header[storeHeaderSize]) {
    return bigEndian(header + 24);
}

std::uint32_t layoutInHeader(const unsigned char header[storeHeaderSize]) {
    return bigEndian(header + 60);
}

bool isStoreHeader(const unsigned char header[storeHeaderSize]) {
    const std::uint32_t layout = layoutInHeader(header);
    return std::memcmp(header, "SQLite format 3", 16) == 0 &&
           bigEndian(header + 68) == applicationId && layout >= 1 && layout <= currentLayout;
}

NTSTATUS moveLayoutForward(sqlite3 *db) {
    // Read under the caller's lock: another run may have moved the store forward since its first
    // bytes were read.
    sqlite3_int64 layout = 0;
    sqlite3_int64 *next = &layout;
    const int read = sqlite3_exec(db, "PRAGMA user_version", collectValue, &next, nullptr);
    if (read != SQLITE_OK) {
        return statusFromSqlite(db, read);
    }
    if (layout >= currentLayout) {
        return STATUS_SUCCESS;
    }
    int rc = addRegistryKeyFunction(db);
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, layout2Sql, nullptr, nullptr, nullptr);
    }
    return statusFromSqlite(db, rc);
}

NTSTATUS checkLength(sqlite3 *db, const char *path, bool wal) {
    sqlite3_int64 header[headerValues] = {};
    const NTSTATUS status = readHeader(db, header);
    if (status < 0) {
        return status;
    }
    // SQLite itself rejects a file shorter than its header says, but one with bytes appended it
    // would cut back at the next commit or checkpoint: such a file is damaged too, and is left as
    // it is. In WAL mode the file may lag behind its WAL, never run ahead of it: the store never
    // shrinks. The file is only stat'ed: opening and closing it here would drop SQLite's POSIX
    // locks on it.
    struct stat info = {};
    if (stat(path, &info) != 0) {
        return statusFromErrno(errno);
    }
    const sqlite3_int64 version = header[0];
    const sqlite3_int64 pageSize = header[2];
    const sqlite3_int64 size = header[1] * pageSize;
    const bool whole =
        wal ? info.st_size <= size && info.st_size % pageSize == 0 : info.st_size == size;
    // The file's own header was checked before it was opened; a later layout's commit may still
    // be in the WAL alone.
    return whole && version >= 1 && version <= currentLayout ? STATUS_SUCCESS
                                                             : STATUS_FILE_CORRUPT_ERROR;
}

} // namespace store
