#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/cng.h"
#include "store/store_path.h"

namespace store {

// The most SQLite's allocator gives at once, and every store here is held in memory: no store of
// ours is larger.
const sqlite3_int64 largestStore = 0x7ffffeff;

// A store's bytes in memory, from sqlite3_malloc64: whoever holds them gives them to SQLite or
// back with sqlite3_free.
struct StoreImage {
    unsigned char *bytes;
    sqlite3_int64 size;
};

// Reads the file behind fd, which info describes, whole, once its header says it is a store of
// ours (schema.h): a directory is STATUS_FILE_IS_A_DIRECTORY, any other file that is not a regular
// one STATUS_OBJECT_TYPE_MISMATCH, a file larger than any store STATUS_FILE_CORRUPT_ERROR, and
// what the header says is not read further.
NTSTATUS readStoreImage(int fd, const struct stat &info, StoreImage *image);
// Opens for reading the file that where, a descriptor that only names it (O_PATH), names, once
// info says it is a regular one: through /proc/self/fd, so that it is that very file. Where there
// is no /proc, path is opened once more, and whatever regular file it leads to by then is read:
// another store put in place meanwhile is as good, and anything else answers what it is. Never
// waits for a lease another process holds: STATUS_SHARING_VIOLATION.
NTSTATUS reopenForReading(int where, const char *path, struct stat *info, int *fd);
// Puts the image in place of the store in folder: written whole to its new file, which the caller
// has cleared, synced, renamed over the store, and the folder synced. Readers see the old
// file or the new one, never a part of either. The new file gets owner, group and mode. Just
// before the rename, the writers' lock must still be the one held (lock): else
// STATUS_LOCK_NOT_GRANTED, and nothing is put in place. A failure before the rename leaves nothing
// written; one after it, where the folder could not be synced, leaves the new store in place, not
// known to be durable: *inPlace tells.
NTSTATUS replaceStore(const StoreFolder &folder, int lock, const unsigned char *bytes,
                      sqlite3_int64 size, uid_t owner, gid_t group, mode_t mode, bool *inPlace);

} // namespace store
