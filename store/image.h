#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/cng.h"

namespace store {

// A store's bytes in memory, from sqlite3_malloc64: whoever holds them gives them to SQLite or
// back with sqlite3_free.
struct StoreImage {
    unsigned char *bytes;
    sqlite3_int64 size;
    // The layout its header gives, and whether an earlier build kept it in WAL mode.
    std::uint32_t layout;
    bool wal;
};

// Reads the whole file behind fd, which info describes, and checks that it is a store of ours:
// SQLite's header, our application id, a layout this build knows, and, for the current layout,
// exactly as long as the header says. Anything else is STATUS_FILE_CORRUPT_ERROR; a file that is
// not a regular one is STATUS_OBJECT_TYPE_MISMATCH and is not read.
NTSTATUS readStoreImage(int fd, const struct stat &info, StoreImage *image);
// Reads a whole regular file into memory of SQLite's; *missing where there is none.
NTSTATUS readCompanion(int folder, const std::string &name, unsigned char **bytes,
                       sqlite3_int64 *size, bool *missing);
// Puts the image in place of the store name in folder: written whole to "<name>-new", synced,
// renamed over the store, and the folder synced. Readers see the old file or the new one, never
// a part of either. The new file gets owner, group and mode; a failure leaves nothing written.
NTSTATUS replaceStore(int folder, const std::string &name, const unsigned char *bytes,
                      sqlite3_int64 size, uid_t owner, gid_t group, mode_t mode);
// Takes away what a writer cut short left: its new file.
void removeDraft(int folder, const std::string &name);

} // namespace store
