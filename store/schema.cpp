#include "store/schema.h"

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

const char *const providerSql = "CREATE TABLE provider (\n"
                                "    id INTEGER PRIMARY KEY,\n"
                                "    name BLOB NOT NULL UNIQUE,\n"
                                "    image BLOB NOT NULL\n"
                                ")";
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

// Layouts 1 and 3; in this order a new store is made.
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

// Layout 2, as the earlier build's ALTER TABLE left it: a key column beside each name, indexed.
const SchemaRow keyedRows[] = {
    {"table", "provider", "provider",
     "CREATE TABLE provider (\n    id INTEGER PRIMARY KEY,\n    name BLOB NOT NULL UNIQUE,\n"
     "    image BLOB NOT NULL\n, name_key BLOB)"},
    {"index", "sqlite_autoindex_provider_1", "provider", nullptr},
    {"table", "provider_alias", "provider_alias", providerAliasSql},
    {"table", "image_interface", "image_interface", imageInterfaceSql},
    {"table", "image_function", "image_function", imageFunctionSql},
    {"table", "context_function", "context_function",
     "CREATE TABLE context_function (\n    id INTEGER PRIMARY KEY,\n"
     "    config_table INTEGER NOT NULL,\n    interface INTEGER NOT NULL,\n"
     "    name BLOB NOT NULL, name_key BLOB,\n    UNIQUE (config_table, interface, name)\n)"},
    {"index", "sqlite_autoindex_context_function_1", "context_function", nullptr},
    {"table", "context_provider", "context_provider",
     "CREATE TABLE context_provider (\n    function INTEGER NOT NULL,\n"
     "    provider BLOB NOT NULL,\n    position INTEGER NOT NULL, provider_key BLOB,\n"
     "    PRIMARY KEY (function, provider)\n) WITHOUT ROWID"},
    {"index", "context_provider_order", "context_provider", contextProviderOrderSql},
    {"index", "provider_name_key", "provider",
     "CREATE INDEX provider_name_key ON provider (name_key)"},
    {"index", "context_function_name_key", "context_function",
     "CREATE INDEX context_function_name_key ON context_function (config_table, interface, "
     "name_key)"},
    {"index", "context_provider_key", "context_provider",
     "CREATE INDEX context_provider_key ON context_provider (function, provider_key)"},
};

const char *const copySql = R"sql(
INSERT INTO main.provider (id, name, image) SELECT id, name, image FROM old.provider;
INSERT INTO main.provider_alias SELECT provider, position, alias FROM old.provider_alias;
INSERT INTO main.image_interface
    SELECT provider, position, interface, flags FROM old.image_interface;
INSERT INTO main.image_function
    SELECT provider, interface_position, position, name FROM old.image_function;
INSERT INTO main.context_function (id, config_table, interface, name)
    SELECT id, config_table, interface, name FROM old.context_function;
INSERT INTO main.context_provider (function, provider, position)
    SELECT function, provider, position FROM old.context_provider;
)sql";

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
    sqlite3_db_config(*db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(*db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(*db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(*db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(*db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    const int added = addSameNameFunction(*db);
    return added == SQLITE_OK ? STATUS_SUCCESS : statusFromSqlite(*db, added);
}

NTSTATUS deserializeInto(sqlite3 *db, const char *schema, unsigned char *bytes, sqlite3_int64 size,
                         bool writable) {
    const unsigned flags = SQLITE_DESERIALIZE_FREEONCLOSE |
                           (writable ? SQLITE_DESERIALIZE_RESIZEABLE : SQLITE_DESERIALIZE_READONLY);
    // An earlier build's store in WAL mode holds everything in its bytes by now (a WAL beside it
    // has been applied to them): read as one in rollback mode, as memory can hold no WAL.
    if (isWalHeader(bytes)) {
        bytes[18] = 1;
        bytes[19] = 1;
    }
    const int rc = sqlite3_deserialize(db, schema, bytes, size, size, flags);
    return rc == SQLITE_OK ? STATUS_SUCCESS : statusFromSqlite(db, rc);
}

} // namespace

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

NTSTATUS openImage(unsigned char *bytes, sqlite3_int64 size, bool writable, sqlite3 **db) {
    NTSTATUS status = openConfigured(db);
    if (status < 0) {
        sqlite3_free(bytes);
        return status;
    }
    return deserializeInto(*db, "main", bytes, size, writable);
}

NTSTATUS openEmptyStore(sqlite3 **db) {
    NTSTATUS status = openConfigured(db);
    std::string sql = "PRAGMA application_id = " + std::to_string(applicationId) +
                      "; PRAGMA user_version = " + std::to_string(currentLayout) + "; BEGIN;";
    for (const SchemaRow &row : tablesRows) {
        if (row.sql != nullptr) {
            sql += std::string(row.sql) + ";";
        }
    }
    if (status >= 0) {
        status = runSql(*db, (sql + "COMMIT").c_str());
    }
    return status;
}

NTSTATUS checkSchema(sqlite3 *db, const char *schema, std::uint32_t layout) {
    const SchemaRow *expected = layout == 2 ? keyedRows : tablesRows;
    const size_t rows =
        layout == 2 ? sizeof keyedRows / sizeof *keyedRows : sizeof tablesRows / sizeof *tablesRows;
    const std::string sql = std::string("SELECT type, name, tbl_name, sql FROM \"") + schema +
                            "\".sqlite_schema ORDER BY rowid";
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    if (rc != SQLITE_OK) {
        // A schema SQLite cannot even read (an unknown module, SQL it cannot parse) is none of
        // ours.
        sqlite3_finalize(statement);
        return (rc & 0xFF) == SQLITE_NOMEM ? STATUS_NO_MEMORY : STATUS_FILE_CORRUPT_ERROR;
    }
    size_t row = 0;
    bool same = true;
    while (same && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        same = row < rows && sameText(sqlite3_column_text(statement, 0), expected[row].type) &&
               sameText(sqlite3_column_text(statement, 1), expected[row].name) &&
               sameText(sqlite3_column_text(statement, 2), expected[row].table) &&
               sameText(sqlite3_column_text(statement, 3), expected[row].sql);
        ++row;
    }
    sqlite3_finalize(statement);
    if ((rc & 0xFF) == SQLITE_NOMEM) {
        return STATUS_NO_MEMORY;
    }
    if (!same || row != rows || (rc != SQLITE_DONE && rc != SQLITE_ROW)) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    const std::string version = std::string("PRAGMA \"") + schema + "\".user_version";
    rc = sqlite3_prepare_v2(db, version.c_str(), -1, &statement, nullptr);
    const bool current = rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW &&
                         sqlite3_column_int64(statement, 0) == layout;
    sqlite3_finalize(statement);
    return current ? STATUS_SUCCESS : STATUS_FILE_CORRUPT_ERROR;
}

NTSTATUS openConverted(unsigned char *bytes, sqlite3_int64 size, std::uint32_t layout,
                       sqlite3 **db) {
    NTSTATUS status = openEmptyStore(db);
    if (status >= 0) {
        status = runSql(*db, "ATTACH ':memory:' AS old");
    }
    if (status >= 0) {
        status = deserializeInto(*db, "old", bytes, size, false);
        bytes = nullptr;
    }
    sqlite3_free(bytes);
    if (status >= 0) {
        status = checkSchema(*db, "old", layout);
    }
    // Every earlier layout holds the columns of the current one.
    if (status >= 0) {
        status = runSql(*db, (std::string("BEGIN;") + copySql + "COMMIT").c_str());
    }
    return status >= 0 ? runSql(*db, "DETACH old") : status;
}

} // namespace store
