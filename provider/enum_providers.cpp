#include "provider/enum_providers.h"

#include <iostream>

#include "cli/report.h"
#include "platform/cng.h"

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
            std::wcout << pBuffer->rgpszProviders[i] << std::endl;
        }
    }
    // A failing call may still have handed over a buffer; it is CNG's either way.
    if (pBuffer != nullptr) {
        BCryptFreeBuffer(pBuffer);
    }
}
