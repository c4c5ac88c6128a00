#include "store/location.h"

#include <cstdlib>

#ifndef CNG_DEFAULT_STORE
#error "CNG_DEFAULT_STORE must name the machine-wide store file"
#endif

std::string storePath() {
    const char *configured = std::getenv("CNG_STORE");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return CNG_DEFAULT_STORE;
}

int storeBusyTimeoutMs() {
    // Long enough for a crowd of concurrent runs to get through, short enough that a wedged one
    // surfaces.
    const char *configured = std::getenv("CNG_STORE_BUSY_TIMEOUT");
    if (configured != nullptr && *configured != '\0') {
        return std::atoi(configured);
    }
    return 60000;
}
