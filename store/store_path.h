#pragma once

#include <string>
#include <vector>

#include "platform/cng.h"

namespace store {

// A folder this change made, for taking it away again: its parent's descriptor and its name.
struct MadeFolder {
    int parent;
    std::string name;
};

// The store's folder as a change reaches it: a descriptor opened through checked folders only, so
// that nothing found by name afterwards can be swapped, and the store's name in it.
struct StoreFolder {
    int fd;
    std::string name;
    // What a change puts beside the store: its writers' lock, and its new file while it is
    // written. Named here, before the lock is taken.
    std::string lockName;
    std::string draftName;
    // No folder or no store there yet.
    bool folderMissing;
    bool storeMissing;
    std::vector<MadeFolder> made;
};

// What a change puts beside the store: its writers' lock and its new file while it is written.
const char lockSuffix[] = "-lock";
const char draftSuffix[] = "-new";

// The last part of a store's path must be a file name (not empty, "." or "..":
// STATUS_OBJECT_NAME_INVALID) that leaves room for the names of what a change puts beside it
// (STATUS_NAME_TOO_LONG), and is none of those names itself, so that no store is ever taken for
// another's lock or new file (STATUS_OBJECT_NAME_INVALID).
NTSTATUS checkStoreName(const std::string &path);
// Walks to the store from "/" one part at a time, for a change. Every folder on the way must be
// safe (ownership.h), or sticky with what lies below it the caller's or root's; the store's own
// folder must be safe itself. A link is followed only where it is the caller's or root's and lies
// in a safe folder. Anything else is STATUS_INVALID_OWNER, before anything is made. With create,
// missing folders are made (0755); otherwise *folderMissing tells.
NTSTATUS openStoreFolder(const std::string &path, bool create, StoreFolder *folder);
// Closes it; removeMade takes away the folders it made, where they are still empty.
void closeStoreFolder(StoreFolder *folder, bool removeMade);
// Syncs the folder behind a descriptor that may have been opened only as a path.
NTSTATUS syncFolder(int folder);

} // namespace store
