/*
 * Makes, opens and checks the store as an SQLite database held in memory. checkStoreHeader needs
 * only raw header bytes and the file's size, so it can judge a file before SQLite sees it;
 * openImage turns an image into a connection, and checkSchema compares the schema on such a
 * connection. openEmptyStore builds a new store instead. Both ways of opening go through
 * openConfigured for the same restrictions, and tablesRows serves both to create the tables and to
 * check them, so the two cannot drift apart.
 */
#include "store/schema.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "store/registry_names.h"
#include "store/statement.h"
#include "store/status.h"

namespace store {

namespace {

// "CNGS": tells our store from any other SQLite file.
const std::uint32_t applicationId = 0x434E4753;

// One row of sqlite_schema: its type, name, table and SQL (null for the indexes of constraints).
struct SchemaRow {
    const char *type;
    const char *name;
    const char *table;
    const char *sql;
};

// checkSchema compares this text character by character with what SQLite kept from the CREATE
// statement, so even a changed space or line break would make existing stores fail as corrupt. The
// same holds for the statements below. UNIQUE is what makes SQLite add
// sqlite_autoindex_provider_1.
const char *const providerSql = "CREATE TABLE provider (\n"
                                "    id INTEGER PRIMARY KEY,\n"
                                "    name BLOB NOT NULL UNIQUE,\n"
                                "    image BLOB NOT NULL\n"
                                ")";
// In a WITHOUT ROWID table the primary key is the table's own b-tree, so SQLite lists no autoindex
// for it and tablesRows has none.
const char *const providerAliasSql = "CREATE TABLE provider_alias (\n"
                                     "    provider INTEGER NOT NULL,\n"
                                     "    position INTEGER NOT NULL,\n"
                                     "    alias BLOB NOT NULL,\n"
                                     "    PRIMARY KEY (provider, position)\n"
                                     ") WITHOUT ROWID";
const char *const imageInterfaceSql = "CREATE TABLE image_interface (\n"
                                      "    provider INTEGER NOT NULL,\n"
                                      "    position INTEGER NOT NULL,\n"
                                      "    interface INTEGER NOT NULL,\n"
                                      "    flags INTEGER NOT NULL,\n"
                                      "    PRIMARY KEY (provider, position)\n"
                                      ") WITHOUT ROWID";
const char *const imageFunctionSql = "CREATE TABLE image_function (\n"
                                     "    provider INTEGER NOT NULL,\n"
                                     "    interface_position INTEGER NOT NULL,\n"
                                     "    position INTEGER NOT NULL,\n"
                                     "    name BLOB NOT NULL,\n"
                                     "    PRIMARY KEY (provider, interface_position, position)\n"
                                     ") WITHOUT ROWID";
const char *const contextFunctionSql = "CREATE TABLE context_function (\n"
                                       "    id INTEGER PRIMARY KEY,\n"
                                       "    config_table INTEGER NOT NULL,\n"
                                       "    interface INTEGER NOT NULL,\n"
                                       "    name BLOB NOT NULL,\n"
                                       "    UNIQUE (config_table, interface, name)\n"
                                       ")";
const char *const contextProviderSql = "CREATE TABLE context_provider (\n"
                                       "    function INTEGER NOT NULL,\n"
                                       "    provider BLOB NOT NULL,\n"
                                       "    position INTEGER NOT NULL,\n"
                                       "    PRIMARY KEY (function, provider)\n"
                                       ") WITHOUT ROWID";
const char *const contextProviderOrderSql =
    "CREATE INDEX context_provider_order ON context_provider (function, position)";

// In this order a new store is made.
const SchemaRow tablesRows[] = {
    {"table", "provider", "provider", providerSql},
    {"index", "sqlite_autoindex_provider_1", "provider", nullptr},
    {"table", "provider_alias", "provider_alias", providerAliasSql},
    {"table", "image_interface", "image_interface", imageInterfaceSql},
    {"table", "image_function", "image_function", imageFunctionSql},
    {"table", "context_function", "context_function", contextFunctionSql},
    {"index", "sqlite_autoindex_context_function_1", "context_function", nullptr},
    {"table", "context_provider", "context_provider", contextProviderSql},
    {"index", "context_provider_order", "context_provider", contextProviderOrderSql},
};

// A null column matches only an expected null, as for the indexes SQLite makes itself; strcmp is
// never reached with a null on either side.
bool sameText(const unsigned char *text, const char *expected) {
    return text == nullptr ? expected == nullptr
                           : expected != nullptr &&
                                 std::strcmp(reinterpret_cast<const char *>(text), expected) == 0;
}

// Nothing a store holds may run: the schema's SQL is only read and compared.
NTSTATUS openConfigured(sqlite3 **db) {
    // SQLite's memdb, whose image can be handed out without a copy.
    const int rc =
        sqlite3_open_v2("file:store?vfs=memdb", db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        const NTSTATUS status = statusFromSqlite(*db, rc);
        sqlite3_close(*db);
        *db = nullptr;
        return status;
    }
    // Set while the database is still empty: openImage loads the stored bytes only afterwards, so
    // views and triggers are already disabled when a stored schema is first read.
    sqlite3_db_config(*db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(*db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(*db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(*db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(*db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // SQLite's own advice for files of doubtful origin: a cell whose size does not fit its page
    // is corruption found before it is read.
    const int added =
        firstError(addSameNameFunction(*db),
                   sqlite3_exec(*db, "PRAGMA cell_size_check = ON", nullptr, nullptr, nullptr));
    return added == SQLITE_OK ? STATUS_SUCCESS : statusFromSqlite(*db, added);
}

// Reads the bytes 43 4E 47 53 as 0x434E4753. The first is cast before its shift because a byte of
// 0x80 or more, promoted to int, would reach the sign bit.
std::uint32_t bigEndian(const unsigned char *bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

} // namespace

NTSTATUS checkStoreHeader(const unsigned char header[storeHeaderSize], std::int64_t fileSize) {
    // The 16 bytes compared include the literal's terminating zero, part of the SQLite signature.
    // Identity is tested before the layout, so a foreign file is called corrupt and only a file
    // with our application id can give STATUS_REVISION_MISMATCH.
    if (std::memcmp(header, "SQLite format 3", 16) != 0 ||
        bigEndian(header + 68) != applicationId) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    if (bigEndian(header + 60) != currentLayout) {
        return STATUS_REVISION_MISMATCH;
    }
    // Never written in place, so never in WAL mode, and exactly as long as its header says; the
    // page count holds only while the change counter and its valid-for copy agree.
    const std::uint32_t pageSize = header[16] << 8 | header[17];
    const std::uint32_t pages = bigEndian(header + 28);
    if (header[18] != 1 || header[19] != 1 || pages == 0 ||
        bigEndian(header + 24) != bigEndian(header + 92) ||
        static_cast<std::int64_t>(pages) * (pageSize == 1 ? 65536 : pageSize) != fileSize) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    return STATUS_SUCCESS;
}

// Takes bytes over in every outcome: freed here when no connection can be made, otherwise by
// SQLite, at once if deserializing fails or else on close. They must therefore come from SQLite's
// allocator, which also regrows a writable image. After a failed deserialize *db stays open for
// the caller to close.
NTSTATUS openImage(unsigned char *bytes, sqlite3_int64 size, bool writable, sqlite3 **db) {
    NTSTATUS status = openConfigured(db);
    if (status < 0) {
        sqlite3_free(bytes);
        return status;
    }
    const unsigned flags = SQLITE_DESERIALIZE_FREEONCLOSE |
                           (writable ? SQLITE_DESERIALIZE_RESIZEABLE : SQLITE_DESERIALIZE_READONLY);
    const int rc = sqlite3_deserialize(*db, "main", bytes, size, size, flags);
    return rc == SQLITE_OK ? STATUS_SUCCESS : statusFromSqlite(*db, rc);
}

NTSTATUS openEmptyStore(sqlite3 **db) {
    NTSTATUS status = openConfigured(db);
    // Made while a change holds the writers' lock: nothing here allocates but SQLite.
    char header[96];
    std::snprintf(header, sizeof header,
                  "PRAGMA application_id = %u; PRAGMA user_version = %u; BEGIN",
                  static_cast<unsigned>(applicationId), static_cast<unsigned>(currentLayout));
    if (status >= 0) {
        status = runSql(*db, header);
    }
    for (const SchemaRow &row : tablesRows) {
        // Rows without SQL are skipped, as SQLite makes those indexes along with their table; that
        // puts them right after it, where tablesRows lists them.
        if (status >= 0 && row.sql != nullptr) {
            status = runSql(*db, row.sql);
        }
    }
    return status >= 0 ? runSql(*db, "COMMIT") : status;
}

NTSTATUS checkSchema(sqlite3 *db) {
    const SchemaRow *expected = tablesRows;
    const size_t rows = sizeof tablesRows / sizeof *tablesRows;
    const char *const sql = "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY rowid";
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) {
        // A schema SQLite cannot even read (an unknown module, SQL it cannot parse) is none of
        // ours.
        sqlite3_finalize(statement);
        return (rc & 0xFF) == SQLITE_NOMEM ? STATUS_NO_MEMORY : STATUS_FILE_CORRUPT_ERROR;
    }
    size_t row = 0;
    bool same = true;
    // Rows are matched in rowid order, the order of creation. A tenth row fails at row < rows, as
    // tablesRows has nine, and a missing one leaves row short of rows after the loop.
    while (same && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        same = row < rows && sameText(sqlite3_column_text(statement, 0), expected[row].type) &&
               sameText(sqlite3_column_text(statement, 1), expected[row].name) &&
               sameText(sqlite3_column_text(statement, 2), expected[row].table) &&
               sameText(sqlite3_column_text(statement, 3), expected[row].sql);
        ++row;
    }
    sqlite3_finalize(statement);
    // Running out of memory says nothing about the file, so it is kept apart from corruption.
    if ((rc & 0xFF) == SQLITE_NOMEM) {
        return STATUS_NO_MEMORY;
    }
    if (!same || row != rows || (rc != SQLITE_DONE && rc != SQLITE_ROW)) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    const bool current = rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW &&
                         sqlite3_column_int64(statement, 0) == currentLayout;
    sqlite3_finalize(statement);
    return current ? STATUS_SUCCESS : STATUS_FILE_CORRUPT_ERROR;
}

} // namespace store
