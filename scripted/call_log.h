#pragma once

#include <string>

#include "platform/cng.h"

namespace scripted {

// Every call, with all its arguments, one line each, appended to the file CNG_CALL_LOG names.
void logCall(const std::string &line);

std::string quoted(LPCWSTR text);
std::string hex(unsigned long value);
std::string describe(const CRYPT_PROVIDER_REG *registration);

} // namespace scripted
