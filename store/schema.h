#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "platform/cng.h"

namespace store {

// The first bytes of a file, as SQLite lays them out.
const int storeHeaderSize = 100;
// The one layout of the store, kept in its header's user version: the tables below, replaced
// whole by every change, never in WAL mode.
const std::uint32_t currentLayout = 3;

// What a file's first bytes say of it, before anything else is read: STATUS_SUCCESS for a store
// of ours exactly fileSize bytes long; STATUS_REVISION_MISMATCH for one of ours (our application
// id) of another layout, which is left as it is; STATUS_FILE_CORRUPT_ERROR for anything else.
NTSTATUS checkStoreHeader(const unsigned char header[storeHeaderSize], std::int64_t fileSize);

// A connection to a store held in memory, set up so that nothing a file holds runs: no view, no
// trigger, no schema's function, SQLite's defensive mode, every cell's size checked. The image
// passes to SQLite, which frees it; writable lets the store grow.
NTSTATUS openImage(unsigned char *bytes, sqlite3_int64 size, bool writable, sqlite3 **db);
// A new, empty store of the current layout, in memory.
NTSTATUS openEmptyStore(sqlite3 **db);
// Whether the store of db is exactly a store of ours: every row of its sqlite_schema and its
// version. Read before any other statement runs on it; anything else is
// STATUS_FILE_CORRUPT_ERROR.
NTSTATUS checkSchema(sqlite3 *db);

} // namespace store
