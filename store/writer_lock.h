#pragma once

#include <string>

#include "platform/cng.h"

namespace store {

// The lock that serializes changes: a file beside the store, "<store>-lock", that only its owner
// and root may open, so that no account that may only read the store can hold up a change.
// Readers never take it. Waits up to timeoutMs: STATUS_IO_TIMEOUT after that. *made where this
// call made the file it holds: a change that then fails takes it away before it lets go, and a
// run that was waiting on it finds it gone and takes the next one.
NTSTATUS takeWriterLock(int folder, const std::string &store, int timeoutMs, int *lock, bool *made);
void releaseWriterLock(int folder, const std::string &store, int lock, bool remove);

} // namespace store
