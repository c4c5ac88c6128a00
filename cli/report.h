#pragma once

#include "cli/exit_code.h"
#include "platform/cng.h"

// "<functionName> failed with error code <status>", the status in signed decimal.
void reportStatus(const char *functionName, NTSTATUS status);
ExitCode reportAccessDenied();
ExitCode reportProviderNotFound();
