#pragma once

#include "cli/exit_code.h"
#include "platform/cng.h"

// "<functionName> failed with error code <status>", the status in signed decimal.
void reportStatus(const char *functionName, NTSTATUS status);
// One diagnostic line on standard error: text, then subject.
void reportError(const char *text, const char *subject);
ExitCode reportAccessDenied();
ExitCode reportProviderNotFound();
