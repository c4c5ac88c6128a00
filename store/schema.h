#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "platform/cng.h"

namespace store {

// The first bytes of a file, as SQLite lays them out.
const int storeHeaderSize = 100;
// The layout this build writes: the tables of layout 1, replaced whole by every change. Layout 1
// (an earlier build's, in WAL mode) and layout 2 (names' keys beside them, changed in place
// through a rollback journal) are read as they are and converted by their first change.
const std::uint32_t currentLayout = 3;

// Whether a file's first bytes say it is a store of ours, of this layout or an earlier one.
bool isStoreHeader(const unsigned char header[storeHeaderSize]);
std::uint32_t layoutInHeader(const unsigned char header[storeHeaderSize]);
// The length of the file they say, or -1 where they do not say it.
std::int64_t storeSizeInHeader(const unsigned char header[storeHeaderSize]);
// Whether they say the store is in WAL mode.
bool isWalHeader(const unsigned char header[storeHeaderSize]);
std::uint32_t bigEndian(const unsigned char *bytes);
std::uint32_t pageSizeInHeader(const unsigned char header[storeHeaderSize]);
std::uint32_t changeCounterInHeader(const unsigned char header[storeHeaderSize]);

// A connection to a store held in memory, set up so that nothing a file holds runs: no view, no
// trigger, no schema's function, SQLite's defensive mode. The image passes to SQLite, which frees
// it; writable lets the store grow.
NTSTATUS openImage(unsigned char *bytes, sqlite3_int64 size, bool writable, sqlite3 **db);
// A new, empty store of the current layout, in memory.
NTSTATUS openEmptyStore(sqlite3 **db);
// Whether the store in schema of db is exactly a store of layout: every row of its sqlite_schema
// and its version. Read before any other statement runs on it; anything else is
// STATUS_FILE_CORRUPT_ERROR.
NTSTATUS checkSchema(sqlite3 *db, const char *schema, std::uint32_t layout);
// A store of an earlier layout, checked as checkSchema does and copied into a new store of the
// current one, in memory. The image passes to SQLite.
NTSTATUS openConverted(unsigned char *bytes, sqlite3_int64 size, std::uint32_t layout,
                       sqlite3 **db);

} // namespace store
