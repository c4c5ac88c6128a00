#include "cli/report.h"

#include <iostream>

void reportStatus(const char *functionName, NTSTATUS status) {
    // Widened to long long so the stream prints the signed value in every toolchain's default
    // format.
    std::cerr << functionName << " failed with error code " << static_cast<long long>(status)
              << std::endl;
}

ExitCode reportAccessDenied() {
    std::cerr << "Registering KSP failed because you lack the necessary permissions." << std::endl;
    return AccessDenied;
}

ExitCode reportProviderNotFound() {
    std::cerr << "Removing KSP failed because no provider this name was found." << std::endl;
    return ProviderNotFound;
}
