#pragma once

#include <string>
#include <vector>

#include "platform/cng.h"

namespace scripted {

// The answers a test scripts in CNG_SCRIPT, "Function=STATUS[:names];...": STATUS in hex, names
// after the colon comma-separated (for the enumeration; "null" hands back no buffer at all), with
// "\u{HEX}" for any 16-bit code unit.
// A function the script does not name succeeds, and the enumeration then lists nothing.
struct ScriptedAnswer {
    NTSTATUS status;
    bool hasBuffer;
    std::vector<std::wstring> names;
};

ScriptedAnswer scriptedAnswer(const char *function);

} // namespace scripted
