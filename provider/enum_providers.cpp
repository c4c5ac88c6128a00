#include "provider/operations.h"

#include <climits>
#include <cwchar>
#include <string>

#include "cli/report.h"
#include "platform/cng.h"

namespace {

// Each unit as the C runtime converts a wide character for its standard output in the locale the
// tool keeps, which is what its wide stream would write. A unit it cannot convert is written as
// "?": handed to the wide stream, it would put the stream in its error state and every later name
// would be lost. That covers U+FFFF too, which is WEOF where wint_t has 16 bits.
void appendUnit(WCHAR unit, std::string *line) {
    if (unit < 0x80) {
        line->push_back(static_cast<char>(unit)); // ASCII: every C runtime writes it as it is
        return;
    }
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    const size_t length = std::wcrtomb(bytes, static_cast<wchar_t>(unit), &state);
    if (length == static_cast<size_t>(-1)) {
        line->push_back('?');
    } else {
        line->append(bytes, length);
    }
}

// The line is converted here, made whole, and written with one call: glibc's wide stdio would
// convert it in small pieces, each a write of its own.
void writeName(const WCHAR *name, std::string *line) {
    // A name is mostly ASCII: its leading run is narrowed in one loop the compiler widens.
    size_t ascii = 0;
    while (name[ascii] != 0 && name[ascii] < 0x80) {
        ++ascii;
    }
    line->resize(ascii);
    char *bytes = line->data();
    for (size_t i = 0; i < ascii; ++i) {
        bytes[i] = static_cast<char>(name[i]);
    }
    for (name += ascii; *name != 0; ++name) {
        appendUnit(*name, line);
    }
    line->push_back('\n');
    writeOutput(line->data(), line->size());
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
        std::string line;
        for (ULONG i = 0; i < pBuffer->cProviders; ++i) {
            writeName(pBuffer->rgpszProviders[i], &line);
        }
    }
    // A failing call may still have handed over a buffer; it is CNG's either way.
    if (pBuffer != nullptr) {
        BCryptFreeBuffer(pBuffer);
    }
}
