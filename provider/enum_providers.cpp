#include "provider/enum_providers.h"

#include <iostream>

#include "cli/report.h"
#include "platform/cng.h"

namespace {

using Traits = std::wostream::traits_type;

// Unit by unit: in the locale the tool keeps, the C runtime fails on a unit it cannot convert and
// then drops every later write. Such a unit becomes "?", and the stream is made good again. Where
// wint_t is 16 bits, U+FFFF is the stream's end-of-file mark and would vanish unwritten.
void writeName(const WCHAR *name) {
    for (; *name != 0; ++name) {
        const wchar_t unit = static_cast<wchar_t>(*name);
        if (Traits::eq_int_type(Traits::to_int_type(unit), Traits::eof()) ||
            !std::wcout.put(unit)) {
            std::wcout.clear();
            std::wcout.put(L'?');
        }
    }
    std::wcout << std::endl;
}

} // namespace

void enumProviders() {
    ULONG cbBuffer = 0;
    PCRYPT_PROVIDERS pBuffer = nullptr;
    const NTSTATUS status = BCryptEnumRegisteredProviders(&cbBuffer, &pBuffer);
    if (status < 0) {
        reportStatus("BCryptEnumRegisteredProviders", status);
    } else if (pBuffer == nullptr) {
        std::cerr << "BCryptEnumRegisteredProviders returned a NULL ptr" << std::endl;
    } else {
        for (ULONG i = 0; i < pBuffer->cProviders; ++i) {
            writeName(pBuffer->rgpszProviders[i]);
        }
    }
    // A failing call may still have handed over a buffer; it is CNG's either way.
    if (pBuffer != nullptr) {
        BCryptFreeBuffer(pBuffer);
    }
}
