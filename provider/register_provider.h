/*
 * Declares registerProvider with the same signature as provider/operations.h.
 */
#pragma once

#include <string>

#include "cli/exit_code.h"

ExitCode registerProvider(const std::wstring &providerName, const std::wstring &providerDll,
                          const std::wstring &providerAlias);
