/*
 * Turns the command line into one provider operation and its result into the process exit status.
 * main limits where DLLs load from before anything else, because the operations make CNG calls; if
 * that fails, no command runs. Both paths leave through finishOutput, which can turn a success
 * into a failure when standard output could not be written.
 */
#include <string>

#include "cli/dll_search.h"
#include "cli/exit_code.h"
#include "cli/report.h"
#include "cli/to_wide.h"
#include "cli/usage.h"
#include "provider/operations.h"

namespace {

ExitCode reportInvalidParameters(const std::string &command) {
    reportError("Invalid parameters for command ", command.c_str());
    printUsage();
    return InvalidArguments;
}

ExitCode runCommand(int argc, char *argv[]) {
    if (argc < 2) {
        printUsage();
        return InvalidArguments;
    }
    const std::string command = argv[1];

    if (command == "-register") {
        // argc counts the program's name and the command as well, so three operands make 5.
        if (argc != 5) {
            return reportInvalidParameters(command);
        }
        const std::string providerName = argv[2];
        const std::string providerDll = argv[3];
        const std::string providerAlias = argv[4];
        const std::wstring wideName = toWide(providerName);
        const std::wstring wideDll = toWide(providerDll);
        const std::wstring wideAlias = toWide(providerAlias);
        return registerProvider(wideName, wideDll, wideAlias);
    }

    if (command == "-unregister") {
        if (argc != 3) {
            return reportInvalidParameters(command);
        }
        const std::string providerName = argv[2];
        const std::wstring wideName = toWide(providerName);
        return unregisterProvider(wideName);
    }

    if (command == "-enum") {
        enumProviders();
        // enumProviders returns nothing: a failed enumeration shows on standard error, not in this
        // code.
        return Success;
    }

    reportError("Unrecognized command ", command.c_str());
    printUsage();
    return InvalidArguments;
}

} // namespace

int main(int argc, char *argv[]) {
    if (!loadDllsFromSystemFolderOnly()) {
        return finishOutput(Failure);
    }
    return finishOutput(runCommand(argc, argv));
}
