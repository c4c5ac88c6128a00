/*
 * Registers a provider in three platform calls: the provider with its image, the key storage
 * function, then the provider within that function. Access denied at any step has its own exit
 * code, while a name collision in the first or last call counts as already done. Nothing is rolled
 * back, so a failure in a later call leaves the earlier ones in effect.
 */
#include "provider/operations.h"

#include "cli/report.h"
#include "platform/cng.h"
#include "provider/key_storage_interface.h"

namespace {

// The writable copies live only for this call: the platform keeps nothing that it is given.
NTSTATUS registerWithImage(const std::wstring &providerName, const std::wstring &providerDll,
                           const std::wstring &providerAlias) {
    // The records take writable pointers, which the const parameters cannot give. They point
    // straight into these strings, so both must stay alive and unchanged until the platform call
    // returns.
    std::wstring imageCopy = providerDll;
    std::wstring aliasCopy = providerAlias;
    PWSTR aliases[] = {aliasCopy.data()};

    CRYPT_IMAGE_REG imageRegistration = {};
    imageRegistration.pszImage = imageCopy.data();
    imageRegistration.cInterfaces = 1;
    imageRegistration.rgpInterfaces = keyStorageInterfaces;

    CRYPT_PROVIDER_REG providerRegistration = {};
    providerRegistration.cAliases = 1;
    providerRegistration.rgpszAliases = aliases;
    providerRegistration.pUM = &imageRegistration;
    providerRegistration.pKM = nullptr;

    return BCryptRegisterProvider(providerName.c_str(), 0, &providerRegistration);
}

} // namespace

ExitCode registerProvider(const std::wstring &providerName, const std::wstring &providerDll,
                          const std::wstring &providerAlias) {
    NTSTATUS status = registerWithImage(providerName, providerDll, providerAlias);
    if (status < 0) {
        reportStatus("BCryptRegisterProvider", status);
        if (status == STATUS_ACCESS_DENIED) {
            return reportAccessDenied();
        }
        // Registered already: still make sure it is in the key storage function.
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            return Failure;
        }
    }

    // Also reached after a collision above, whose line on standard error then stands although the
    // run may still succeed.
    status = BCryptAddContextFunction(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                      keyStorageFunction, CRYPT_PRIORITY_BOTTOM);
    if (status < 0) {
        reportStatus("BCryptAddContextFunction", status);
        return status == STATUS_ACCESS_DENIED ? reportAccessDenied() : Failure;
    }

    status = BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                              keyStorageFunction, providerName.c_str(),
                                              CRYPT_PRIORITY_BOTTOM);
    if (status < 0) {
        reportStatus("BCryptAddContextFunctionProvider", status);
        // The provider is in the function's list already, which is the state wanted, so repeating
        // a -register can end with exit code 0.
        if (status == STATUS_OBJECT_NAME_COLLISION) {
            return Success;
        }
        return status == STATUS_ACCESS_DENIED ? reportAccessDenied() : Failure;
    }
    return Success;
}
