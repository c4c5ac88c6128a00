#pragma once

#include <cstddef>

#include "cli/exit_code.h"
#include "platform/cng.h"

// "<functionName> failed with error code <status>", the status in signed decimal.
void reportStatus(const char *functionName, NTSTATUS status);
// One diagnostic line on standard error: text, then subject.
void reportError(const char *text, const char *subject);
ExitCode reportAccessDenied();
ExitCode reportProviderNotFound();
// Writes the bytes to standard output and flushes them; where they do not reach it, the reason
// is kept for finishOutput. Every write to standard output goes through here.
void writeOutput(const char *bytes, std::size_t length);
// The run's result once standard output is flushed: where what was written to it did not reach
// it, one line on standard error says why, and a run that would have succeeded fails.
ExitCode finishOutput(ExitCode code);
