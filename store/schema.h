#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "platform/cng.h"

namespace store {

// The bytes of a new, empty store, made in memory; the caller gives them back with sqlite3_free.
NTSTATUS buildEmptyStore(unsigned char **image, sqlite3_int64 *size);
// The first bytes of a file, as SQLite lays them out.
const int storeHeaderSize = 100;
// The layout this build makes and changes; a store of an earlier one is listed as it is, and moved
// forward by its first change.
const std::uint32_t currentLayout = 2;
// The layout a store's first bytes give.
std::uint32_t layoutInHeader(const unsigned char header[storeHeaderSize]);
// Moves a store of an earlier layout forward to the current one, inside the caller's transaction;
// one of the current layout is left as it is.
NTSTATUS moveLayoutForward(sqlite3 *db);
// Whether a file's first bytes say it is a store of ours, of this layout or an earlier one, read
// before SQLite opens it.
bool isStoreHeader(const unsigned char header[storeHeaderSize]);
// A big-endian 32-bit number, as SQLite's files keep them.
std::uint32_t bigEndian(const unsigned char *bytes);
// The size of a page and the change counter a store's first bytes give.
std::uint32_t pageSizeInHeader(const unsigned char header[storeHeaderSize]);
std::uint32_t changeCounterInHeader(const unsigned char header[storeHeaderSize]);
// The length of the file they say, or -1 where they do not say it.
std::int64_t storeSizeInHeader(const unsigned char header[storeHeaderSize]);
// Whether they say the store is in WAL mode.
bool isWalHeader(const unsigned char header[storeHeaderSize]);
// Succeeds only for a store as long as it says, in WAL mode or not; anything else is left
// untouched.
NTSTATUS checkLength(sqlite3 *db, const char *path, bool wal);

} // namespace store
