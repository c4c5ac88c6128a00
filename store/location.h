#pragma once

#include <string>

// The store file: CNG_STORE when set and not empty, else the machine-wide default of this build.
std::string storePath();
