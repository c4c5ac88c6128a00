#include "cli/to_wide.h"

std::wstring toWide(const std::string &narrow) {
    std::wstring ws;
    ws.reserve(narrow.size());
    for (char byte : narrow) {
        // Through unsigned char, so a high byte does not sign-extend into a negative code unit.
        ws.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
    }
    return ws;
}
