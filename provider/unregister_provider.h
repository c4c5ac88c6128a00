/*
 * Declares unregisterProvider with the same signature as provider/operations.h.
 */
#pragma once

#include <string>

#include "cli/exit_code.h"

ExitCode unregisterProvider(const std::wstring &providerName);
