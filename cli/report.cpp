#include "cli/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// C stdio, not iostreams: the streams' locale set-up would cost every run more than its command.
// Each message is formatted whole, so it reaches the system as one write, then flushed.

namespace {

// The system's reason for the first write to standard output that failed, 0 while none has. It
// is taken where the write fails: by the end of the run, later calls (the platform's among them)
// may have set errno to a reason of their own.
int outputError = 0;

void noteOutputError() {
    if (outputError == 0) {
        outputError = errno != 0 ? errno : EIO;
    }
}

} // namespace

void writeOutput(const char *bytes, std::size_t length) {
    errno = 0;
    if (std::fwrite(bytes, 1, length, stdout) != length || std::fflush(stdout) != 0) {
        noteOutputError();
    }
}

void reportStatus(const char *functionName, NTSTATUS status) {
    // An NTSTATUS is 32 bits, which long holds on every toolchain.
    std::fprintf(stderr, "%s failed with error code %ld\n", functionName,
                 static_cast<long>(status));
    std::fflush(stderr);
}

void reportError(const char *text, const char *subject) {
    std::fprintf(stderr, "%s%s\n", text, subject);
    std::fflush(stderr);
}

ExitCode reportAccessDenied() {
    reportError("Registering KSP failed because you lack the necessary permissions.", "");
    return AccessDenied;
}

ExitCode reportProviderNotFound() {
    reportError("Removing KSP failed because no provider this name was found.", "");
    return ProviderNotFound;
}

ExitCode finishOutput(ExitCode code) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        noteOutputError();
    }
    if (outputError == 0) {
        return code;
    }
    reportError("Writing to standard output failed: ", std::strerror(outputError));
    return code == InvalidArguments ? InvalidArguments : Failure;
}
