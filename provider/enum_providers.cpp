#include "provider/enum_providers.h"

#include <climits>
#include <cstdio>
#include <cwchar>
#include <string>

#include "cli/report.h"
#include "platform/cng.h"

namespace {

// A unit the C runtime cannot write in the locale the tool keeps is written as "?": handed to the
// stream, it would put the stream in its error state and every later name would be lost. This
// also covers U+FFFF, which is WEOF where wint_t has 16 bits.
wchar_t writable(WCHAR unit) {
    if (unit < 0x80) {
        return static_cast<wchar_t>(unit); // ASCII: every C runtime writes it in the C locale
    }
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    return std::wcrtomb(bytes, static_cast<wchar_t>(unit), &state) == static_cast<size_t>(-1)
               ? L'?'
               : static_cast<wchar_t>(unit);
}

// The line is made whole first, so it reaches the system as one write.
void writeName(const WCHAR *name, std::wstring *line) {
    line->clear();
    for (; *name != 0; ++name) {
        line->push_back(writable(*name));
    }
    line->push_back(L'\n');
    std::fputws(line->c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

void enumProviders() {
    ULONG cbBuffer = 0;
    PCRYPT_PROVIDERS pBuffer = nullptr;
    const NTSTATUS status = BCryptEnumRegisteredProviders(&cbBuffer, &pBuffer);
    if (status < 0) {
        reportStatus("BCryptEnumRegisteredProviders", status);
    } else if (pBuffer == nullptr) {
        reportError("BCryptEnumRegisteredProviders returned a NULL ptr", "");
    } else {
        std::wstring line;
        for (ULONG i = 0; i < pBuffer->cProviders; ++i) {
            writeName(pBuffer->rgpszProviders[i], &line);
        }
    }
    // A failing call may still have handed over a buffer; it is CNG's either way.
    if (pBuffer != nullptr) {
        BCryptFreeBuffer(pBuffer);
    }
}
