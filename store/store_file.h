#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/cng.h"

namespace store {

// The store file before SQLite opens it: where it is, whether it is ours, whether what lies
// beside it may be let at it, and how a new one is made.

std::string folderOf(const std::string &path);
NTSTATUS checkAccess(const std::string &path, int mode);
// Where the store named path really is, links followed; *missing when nothing is there. A name
// SQLite could not open, or whose last part is no file name, is refused before anything is made.
// Anything but a regular file is refused here, before it is opened: a FIFO would block, a device
// would be read.
NTSTATUS locate(const std::string &path, std::string *real, bool *missing);
// Refuses a change where another account may write the store's folder, or a folder above it, and
// so swap the store or what lies beside it between these checks and SQLite's open: STATUS_
// INVALID_OWNER. A sticky folder above it is safe when what lies below it is the caller's or
// root's; the store's own folder never is, since anyone may make files in it.
NTSTATUS checkFoldersSafe(const std::string &real);
// For a store that is not there: whether its folders could be made, the nearest one there
// writable by the caller and by no other account.
NTSTATUS checkCreatable(const std::string &path);
// Whether the file is a store of ours, whole, with nothing beside it that SQLite would apply to
// it, in *info as it was read; *wal for a store an earlier build kept in WAL mode, *layout the
// layout its header gives.
NTSTATUS checkStoreFile(const std::string &real, struct stat *info, bool *wal,
                        std::uint32_t *layout);
// Makes a new, empty store at path, and any folder missing on the way; a store there already is
// left as it is. A failure leaves nothing it made.
NTSTATUS createStore(const std::string &path);

} // namespace store
