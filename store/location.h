#pragma once

#include <string>

#include "platform/cng.h"

namespace store {

// The store file: CNG_STORE when set and not empty, else the machine-wide default of this build.
std::string storePath();
// How long a call waits for another run's lock: CNG_STORE_BUSY_TIMEOUT milliseconds when set. A
// setting that is not a whole number from 0 to 2147483647 fails every call with
// STATUS_INVALID_PARAMETER rather than mean "do not wait".
NTSTATUS storeBusyTimeoutMs(int *milliseconds);

} // namespace store
