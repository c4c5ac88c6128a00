#pragma once

#include <string>

#include "platform/cng.h"
#include "store/schema.h"

namespace store {

// Whether SQLite may be let at the store with the rollback journal beside it: there is none, or
// it is empty or zeroed and so not hot, or it is another run's live one, or it holds this very
// store's page 1 as it was before its last commit, which SQLite must roll back. Anything else
// (random bytes, another database's journal, one left by a store that is gone, any journal beside
// a store in WAL mode) would have SQLite overwrite the store with foreign pages:
// STATUS_FILE_CORRUPT_ERROR, and nothing is changed. One that is not a regular file is not opened:
// STATUS_OBJECT_TYPE_MISMATCH. storeFd is open on the store, whose first bytes are header.
NTSTATUS checkJournal(const std::string &store, int storeFd,
                      const unsigned char header[storeHeaderSize]);

} // namespace store
