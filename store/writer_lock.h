#pragma once

#include <ctime>
#include <string>

#include "platform/cng.h"
#include "store/store_path.h"

namespace store {

// The lock that serializes changes: an open file description's write lock (F_OFD_SETLKW) on an
// empty file beside the store, "<store>-lock", made 0600 whatever the umask, so that no account
// that may only read the store can hold up a change. Readers never take it; every holder is taken
// for a writer. What is found there is used only where it is an empty regular file of one link,
// the caller's or root's, that no one else may open: one of another account, or open to others,
// is STATUS_INVALID_OWNER, anything else STATUS_OBJECT_TYPE_MISMATCH, and either is left alone.
// Waits until the deadline for whoever holds it, retries included: STATUS_IO_TIMEOUT after that. A
// folder taken away under the call is STATUS_OBJECT_PATH_NOT_FOUND, for the caller to walk to the
// store again.
//
// On success *lock holds the lock on the file "<store>-lock" named as it was taken. That is all
// it guarantees: the name can still be removed or replaced by hand, and a descriptor kept by an
// account the mode once let in (or by any process of the caller's or root's) holds changes up as
// any holder does. *made where this call made the file it holds: a change that then fails takes
// it away before it lets go, while it still holds it and the name still leads to it, and a run
// that was waiting on it finds it gone and takes the next one. The names are the folder's, made
// before the lock is taken: once it is held, nothing here allocates.
//
// While it waits it replaces SIGALRM's handler, unblocks it and arms ITIMER_REAL: the caller has
// one thread and no SIGALRM handler or itimer of its own. A SIGALRM of another's that comes
// meanwhile is raised again once the caller's handler and mask are back, and where it would end
// the process, the wait ends with it.
NTSTATUS takeWriterLock(const StoreFolder &folder, const struct timespec &deadline, int *lock,
                        bool *made);
// The deadline timeoutMs from now, on the monotonic clock: one for a whole change, its walks
// again after a folder taken away included.
struct timespec writerDeadline(int timeoutMs);
// Just before the new store is renamed into place: "<store>-lock" still names the lock held and
// "<store>-new" the file written (draft), or STATUS_LOCK_NOT_GRANTED, and nothing may be renamed.
// What remains open is the instant between this look and the rename, and a rename of another's
// file over "-new" within it, which any lock that a name stands for must leave.
NTSTATUS confirmWriter(const StoreFolder &folder, int lock, int draft);
// Lets go of the lock; remove (a change that made the file and failed) takes the file away only
// while the name still leads to it.
void releaseWriterLock(int folder, const std::string &lockName, int lock, bool remove);

} // namespace store
