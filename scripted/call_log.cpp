/*
 * Turns the arguments of a configuration call into text and appends finished lines to a log file.
 * The describe overloads follow the registration record inwards, from provider to image to
 * interface to function names, and end in quoted and hex. Null pointers are written as the bare
 * word null at each level, so they differ from an empty list, [], and from an empty text, "".
 */
#include "scripted/call_log.h"

#include <cstdio>
#include <cstdlib>

namespace scripted {

namespace {

std::string describeTexts(ULONG count, PWSTR *texts) {
    if (texts == nullptr) {
        return "null";
    }
    std::string out = "[";
    for (ULONG i = 0; i < count; ++i) {
        out += (i ? ", " : "") + quoted(texts[i]);
    }
    return out + "]";
}

std::string describe(const CRYPT_INTERFACE_REG *entry) {
    if (entry == nullptr) {
        return "null";
    }
    return "{" + hex(entry->dwInterface) + ", " + hex(entry->dwFlags) + ", " +
           describeTexts(entry->cFunctions, entry->rgpszFunctions) + "}";
}

std::string describe(const CRYPT_IMAGE_REG *image) {
    if (image == nullptr) {
        return "null";
    }
    std::string out = "{" + quoted(image->pszImage) + ", ";
    // The image's name is already in the text, so only its interface list becomes null here.
    if (image->rgpInterfaces == nullptr) {
        return out + "null}";
    }
    out += "[";
    for (ULONG i = 0; i < image->cInterfaces; ++i) {
        out += (i ? ", " : "") + describe(image->rgpInterfaces[i]);
    }
    return out + "]}";
}

} // namespace

// With the variable unset or empty, logging is off. The file is opened and closed for each line,
// so earlier lines are complete even if the process ends abruptly.
void logCall(const std::string &line) {
    const char *path = std::getenv("CNG_CALL_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::FILE *log = std::fopen(path, "ab");
    if (log != nullptr) {
        std::fputs((line + "\n").c_str(), log);
        std::fclose(log);
    }
}

// Printable ASCII as itself; quotes, backslashes and everything else escaped, so a log line is
// one line whatever the text holds.
std::string quoted(LPCWSTR text) {
    if (text == nullptr) {
        return "null";
    }
    std::string out = "\"";
    for (; *text != 0; ++text) {
        const unsigned long unit = static_cast<unsigned long>(*text);
        if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
            out.push_back(static_cast<char>(unit));
        } else {
            char escape[16];
            std::snprintf(escape, sizeof escape, unit <= 0xFF ? "\\x%02lx" : "\\u{%lx}", unit);
            out += escape;
        }
    }
    return out + "\"";
}

// The callers pass 32-bit values, which need at most 11 bytes here: 0x, eight digits and the
// terminator.
std::string hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

std::string describe(const CRYPT_PROVIDER_REG *registration) {
    if (registration == nullptr) {
        return "null";
    }
    return "{aliases " + describeTexts(registration->cAliases, registration->rgpszAliases) +
           ", um " + describe(registration->pUM) + ", km " + describe(registration->pKM) + "}";
}

} // namespace scripted
