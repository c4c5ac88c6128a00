#pragma once

#include <string>

#include "cli/exit_code.h"

// The three operations the entry point runs, each implemented beside this header on the
// platform's configuration functions. They report through cli/'s reporters and return cli/'s
// ExitCode; cli/main.cpp includes this header, and nothing else of provider/.
ExitCode registerProvider(const std::wstring &providerName, const std::wstring &providerDll,
                          const std::wstring &providerAlias);
ExitCode unregisterProvider(const std::wstring &providerName);
// Lists every registered provider name on standard output; failures go to standard error only.
void enumProviders();
