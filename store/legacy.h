#pragma once

#include <string>

#include "platform/cng.h"
#include "store/image.h"

namespace store {

// A store of an earlier layout may have its last commits beside it: layout 1 in its WAL, layout 2
// (after a change that was cut) to be rolled back from its journal. Reads what lies beside the
// store name in folder and, where it holds anything, applies it to the image in memory as SQLite
// would recover the store: the committed frames of a WAL, the pages a hot journal kept. Neither
// file is ever opened by SQLite, written or locked, and nothing is made anywhere. A journal that
// is not this store's own, or that names another file, is refused with
// STATUS_FILE_CORRUPT_ERROR; a companion that is not a regular file with
// STATUS_OBJECT_TYPE_MISMATCH.
NTSTATUS recoverEarlierStore(int folder, const std::string &name, StoreImage *image);
// What an earlier build left beside its store, for a change that wrote the store to take away
// once the new one is in place: the converted form's WAL and its index, or its journal; beside a
// store of this build, only a WAL or a hot journal (by their first bytes), left by a conversion
// cut short after its rename, which any SQLite that opened the store would apply to it.
// Whether it took anything away.
bool removeEarlierCompanions(int folder, const std::string &name, bool converted, bool wal);

} // namespace store
