#include "cli/usage.h"

#include <iostream>

void printUsage() {
    std::cout << "Usage: provctl -enum | -register <providerName> <providerDll> <providerAlias> | "
                 "-unregister <providerName>"
              << std::endl;
}
