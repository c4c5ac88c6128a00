/*
 * Reads the store's path and the lock wait from environment variables, with a built-in path and
 * sixty seconds standing in where a variable is unset or empty.
 */
#include "store/location.h"

#include <climits>
#include <cstdlib>

#ifndef CNG_DEFAULT_STORE
#error "CNG_DEFAULT_STORE must name the machine-wide store file"
#endif

namespace store {

std::string storePath() {
    const char *configured = std::getenv("CNG_STORE");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return CNG_DEFAULT_STORE;
}

NTSTATUS storeBusyTimeoutMs(int *milliseconds) {
    // Long enough for a crowd of concurrent runs to get through, short enough that a wedged one
    // surfaces.
    *milliseconds = 60000;
    const char *configured = std::getenv("CNG_STORE_BUSY_TIMEOUT");
    if (configured == nullptr || *configured == '\0') {
        return STATUS_SUCCESS;
    }
    long long value = 0;
    for (const char *digit = configured; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return STATUS_INVALID_PARAMETER;
        }
        value = value * 10 + (*digit - '0');
        // Checked after each digit, so value is at most 2147483647 before the next multiplication
        // and the long long cannot overflow, however long the setting: 2147483648 is refused at
        // its tenth digit.
        if (value > INT_MAX) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    *milliseconds = static_cast<int>(value);
    return STATUS_SUCCESS;
}

} // namespace store
