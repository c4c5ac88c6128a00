#pragma once

#include <string>

#include "platform/cng.h"
#include "store/store_path.h"

namespace store {

// The lock that serializes changes: a record lock (fcntl, F_WRLCK) on an empty file beside the
// store, "<store>-lock", made 0600, so that no account that may only read the store can hold up
// a change. Readers never take it. A link, a FIFO or a file that holds anything there is no lock
// of ours: refused (STATUS_OBJECT_TYPE_MISMATCH) and left alone. A lock no change of ours holds
// (a read lock, an open file description's lock, one of a process of another account than root
// and the caller) holds up no change: a new lock, held here, is exchanged for it, and one that
// others could open is exchanged once it is held here. A change of ours still inside with what
// was displaced is waited for before this one goes in, so no two ever hold the lock at once. Waits
// up to timeoutMs for other changes: STATUS_IO_TIMEOUT after that. A folder taken away under the
// call is STATUS_OBJECT_PATH_NOT_FOUND, for the caller to walk to the store again. *made where this
// call made the file it holds: a change that then fails takes it away before it lets go, and a run
// that was waiting on it finds it gone and takes the next one. The names are the folder's, made
// before the lock is taken: once it is held, nothing here allocates.
NTSTATUS takeWriterLock(const StoreFolder &folder, int timeoutMs, int *lock, bool *made);
// Whether the lock held is still the one named: another run may have exchanged it, or someone
// taken it away, and a change that no longer holds it must not put its store in place.
bool writerLockHeld(int folder, const std::string &lockName, int lock);
void releaseWriterLock(int folder, const std::string &lockName, int lock, bool remove);

} // namespace store
