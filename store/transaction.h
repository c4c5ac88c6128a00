#pragma once

#include <sqlite3.h>

#include <functional>

#include "platform/cng.h"

namespace store {

// One change, one transaction: under the writers' lock, the store is read whole into memory,
// body(db) makes the call's change there and returns its status, and where it changed anything
// the whole new store replaces the old one, durably, before the call returns. A missing store is
// made by a call that creates; for one that does not, the call finds nothing: STATUS_NOT_FOUND.
// On a read-only file system, where no lock can be made, a change that would change nothing
// answers what it would answer anywhere; one that would change something,
// STATUS_MEDIA_WRITE_PROTECTED.
// Its caller, the platform's function, calls it through answered (status.h), as the body's
// std::function may allocate.
NTSTATUS changeStore(bool creates, const std::function<NTSTATUS(sqlite3 *)> &body);
// A listing: the store that is in place, read whole without any lock, in *db for the caller to
// close; *db stays null where there is no store yet, which reads as empty.
NTSTATUS readStore(sqlite3 **db);

} // namespace store
