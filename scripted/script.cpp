/*
 * Looks up the answer for a function in the CNG_SCRIPT environment variable. scriptedAnswer splits
 * the script at semicolons and takes the first entry whose name matches in full; parseAnswer then
 * reads the status and the names, and widen turns each name into wide units. The variable is read
 * afresh on every call, so no state is kept between calls.
 */
#include "scripted/script.h"

#include <cstdlib>
#include <cstring>

namespace scripted {

namespace {

// Each byte becomes the unit of its value, and "\u{HEX}" the 16-bit unit HEX, so a script can
// hand back any unit, lone surrogates included, through an environment that carries bytes.
std::wstring widen(const std::string &text) {
    std::wstring wide;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        const std::string::size_type close = text.find('}', i);
        if (text.compare(i, 3, "\\u{") == 0 && close != std::string::npos && close > i + 3 &&
            close - i <= 7) {
            const unsigned long unit =
                std::strtoul(text.substr(i + 3, close - i - 3).c_str(), nullptr, 16);
            wide.push_back(static_cast<WCHAR>(unit & 0xFFFF));
            // The loop's own increment then steps past the brace.
            i = close;
        } else {
            wide.push_back(static_cast<WCHAR>(static_cast<unsigned char>(text[i])));
        }
    }
    return wide;
}

// Empty parts are kept, so "a,,b" gives three parts and an empty text gives one. For the last
// part, end is npos and substr stops at the end of the text.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

ScriptedAnswer parseAnswer(const std::string &answer) {
    ScriptedAnswer parsed = {STATUS_SUCCESS, true, {}};
    const std::string::size_type colon = answer.find(':');
    // Read as unsigned, then narrowed: C0000022 becomes a negative NTSTATUS, as a real failure is.
    parsed.status =
        static_cast<NTSTATUS>(std::strtoul(answer.substr(0, colon).c_str(), nullptr, 16));
    if (colon == std::string::npos) {
        // A bare failure hands back nothing; a bare success an empty list.
        parsed.hasBuffer = parsed.status >= 0;
        return parsed;
    }
    // With a colon the buffer is kept even for a failing status, so a script can make a failed
    // enumeration hand over a block.
    const std::string names = answer.substr(colon + 1);
    if (names == "null") {
        parsed.hasBuffer = false;
    } else if (!names.empty()) {
        for (const std::string &name : split(names, ',')) {
            parsed.names.push_back(widen(name));
        }
    }
    return parsed;
}

} // namespace

ScriptedAnswer scriptedAnswer(const char *function) {
    const char *script = std::getenv("CNG_SCRIPT");
    if (script != nullptr) {
        for (const std::string &entry : split(script, ';')) {
            const std::string::size_type equals = entry.find('=');
            if (equals != std::string::npos && entry.compare(0, equals, function) == 0 &&
                equals == std::strlen(function)) {
                return parseAnswer(entry.substr(equals + 1));
            }
        }
    }
    return {STATUS_SUCCESS, true, {}};
}

} // namespace scripted
