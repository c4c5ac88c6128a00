/*
 * Writes the one-line usage text to standard output, leaving off its terminating zero byte.
 */
#include "cli/usage.h"

#include "cli/report.h"

void printUsage() {
    static const char usage[] = "Usage: provctl -enum | -register <providerName> <providerDll> "
                                "<providerAlias> | -unregister <providerName>\n";
    writeOutput(usage, sizeof usage - 1);
}
