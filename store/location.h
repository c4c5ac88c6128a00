#pragma once

#include <string>

// The store file: CNG_STORE when set and not empty, else the machine-wide default of this build.
std::string storePath();
// How long a call waits for another run's lock: CNG_STORE_BUSY_TIMEOUT milliseconds when set.
int storeBusyTimeoutMs();
