#include "cli/usage.h"

#include <cstdio>

void printUsage() {
    std::fputs("Usage: provctl -enum | -register <providerName> <providerDll> <providerAlias> | "
               "-unregister <providerName>\n",
               stdout);
    std::fflush(stdout);
}
