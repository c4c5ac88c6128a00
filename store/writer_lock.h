#pragma once

#include <string>

#include "platform/cng.h"

namespace store {

// The lock that serializes changes: a record lock (fcntl) on an empty file beside the store,
// "<store>-lock", made 0600, so that no account that may only read the store can hold up a change.
// Readers never take it. A link, a FIFO or a file that holds anything there is no lock of ours:
// refused (STATUS_OBJECT_TYPE_MISMATCH) and left alone. One held by a process of another account
// than root and the caller (opened while its mode let it) holds up no change: it is taken away
// and made anew, as is one that others could open, once it is held here. Waits up to timeoutMs
// for other changes: STATUS_IO_TIMEOUT after that. A folder taken away under the call is
// STATUS_OBJECT_PATH_NOT_FOUND, for the caller to walk to the store again. *made where this call
// made the file it holds: a change that then fails takes it away before it lets go, and a run
// that was waiting on it finds it gone and takes the next one.
// lockName is the lock file's name in folder (StoreFolder), made before the lock is taken: once it
// is held, nothing here allocates, so nothing can fail with the lock left held.
NTSTATUS takeWriterLock(int folder, const std::string &lockName, int timeoutMs, int *lock,
                        bool *made);
// Whether the lock held is still the one named: another run takes it away and makes it anew where
// it could not be trusted, and a change that no longer holds it must not put its store in place.
bool writerLockHeld(int folder, const std::string &lockName, int lock);
void releaseWriterLock(int folder, const std::string &lockName, int lock, bool remove);

} // namespace store
