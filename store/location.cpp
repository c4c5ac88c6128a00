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
