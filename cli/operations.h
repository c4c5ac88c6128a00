#pragma once

#include <string>

#include "cli/exit_code.h"

// The three operations the entry point runs, each implemented in provider/ on the platform's
// configuration functions. Declared here, with the reporters and exit codes they use, so that
// provider/ builds on cli/ and cli/ names nothing of provider/.
ExitCode registerProvider(const std::wstring &providerName, const std::wstring &providerDll,
                          const std::wstring &providerAlias);
ExitCode unregisterProvider(const std::wstring &providerName);
// Lists every registered provider name on standard output; failures go to standard error only.
void enumProviders();
