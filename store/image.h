#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/cng.h"

namespace store {

// The most SQLite's allocator gives at once, and every store here is held in memory: no store of
// ours is larger.
const sqlite3_int64 largestStore = 0x7ffffeff;

// A store's bytes in memory, from sqlite3_malloc64: whoever holds them gives them to SQLite or
// back with sqlite3_free.
struct StoreImage {
    unsigned char *bytes;
    sqlite3_int64 size;
    // The layout its header gives, and whether an earlier build kept it in WAL mode.
    std::uint32_t layout;
    bool wal;
};

// Reads the file behind fd, which info describes, whole, once its header says it is a store of
// ours: SQLite's header, our application id, a layout this build knows, and, for the current
// layout, exactly as long as the header says. Anything else, or a file larger than any store,
// is STATUS_FILE_CORRUPT_ERROR and is not read further; a directory is
// STATUS_FILE_IS_A_DIRECTORY and any other file that is not a regular one
// STATUS_OBJECT_TYPE_MISMATCH.
NTSTATUS readStoreImage(int fd, const struct stat &info, StoreImage *image);
// Reads size bytes at offset of fd into bytes; a file that ends first is
// STATUS_FILE_CORRUPT_ERROR, as one cut short while it was read.
NTSTATUS readAt(int fd, unsigned char *bytes, sqlite3_int64 size, sqlite3_int64 offset);
// Opens for reading the regular file that where, a descriptor that only names it (O_PATH),
// found as name in folder (noFollow: O_NOFOLLOW where a link as name is not to be followed) and
// that info describes: through /proc/self/fd, or, where there is no /proc, by name once more.
// *replaced where that gave another file or none, and *fd is -1.
NTSTATUS reopenForReading(int where, int folder, const char *name, int noFollow,
                          const struct stat &info, int *fd, bool *replaced);
// Opens name in folder for reading, where it is a regular file; a link, a FIFO or a device there
// is STATUS_OBJECT_TYPE_MISMATCH and is never opened. *missing where there is none, and *fd is
// -1.
NTSTATUS openCompanion(int folder, const std::string &name, int *fd, sqlite3_int64 *size,
                       bool *missing);
// Puts the image in place of the store name in folder: written whole to "<name>-new", which the
// caller has cleared, synced, renamed over the store, and the folder synced. Readers see the old
// file or the new one, never a part of either. The new file gets owner, group and mode. A failure
// before the rename leaves nothing written; one after it, where the folder could not be synced,
// leaves the new store in place, not known to be durable: *inPlace tells.
NTSTATUS replaceStore(int folder, const std::string &name, const unsigned char *bytes,
                      sqlite3_int64 size, uid_t owner, gid_t group, mode_t mode, bool *inPlace);
// Takes away what a writer cut short left: its new file.
void removeDraft(int folder, const std::string &name);

} // namespace store
