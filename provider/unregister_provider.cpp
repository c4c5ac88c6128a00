/*
 * Undoes a registration in the reverse order: the provider leaves the key storage function first,
 * and its own registration is deleted only once that has worked. Otherwise the function could go
 * on listing a provider that is no longer registered.
 */
#include "provider/operations.h"

#include "cli/report.h"
#include "platform/cng.h"
#include "provider/key_storage_interface.h"

ExitCode unregisterProvider(const std::wstring &providerName) {
    NTSTATUS status =
        BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                            keyStorageFunction, providerName.c_str());
    if (status < 0) {
        // The registration stays whenever the provider could not be taken out of the function.
        reportStatus("BCryptRemoveContextFunctionProvider", status);
        // Only this status gives exit code 3.
        if (status == STATUS_NOT_FOUND) {
            return reportProviderNotFound();
        }
        return status == STATUS_ACCESS_DENIED ? reportAccessDenied() : Failure;
    }

    status = BCryptUnregisterProvider(providerName.c_str());
    if (status < 0) {
        reportStatus("BCryptUnregisterProvider", status);
        return Failure;
    }
    return Success;
}
