#include "cli/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// C stdio, not iostreams: the streams' locale set-up would cost every run more than its command.
// Each message is formatted whole, so it reaches the system as one write, then flushed.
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
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
        return code;
    }
    reportError("Writing to standard output failed: ", std::strerror(errno));
    return code == InvalidArguments ? InvalidArguments : Failure;
}
