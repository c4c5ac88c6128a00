/*
 * Builds the shared key storage record from the inside out, each object pointing at the one before
 * it.
 */
#include "provider/key_storage_interface.h"

WCHAR keyStorageFunction[] = L"KEY_STORAGE";
PWSTR keyStorageFunctions[] = {keyStorageFunction};
CRYPT_INTERFACE_REG keyStorageInterface = {NCRYPT_KEY_STORAGE_INTERFACE, CRYPT_LOCAL, 1,
                                           keyStorageFunctions};
PCRYPT_INTERFACE_REG keyStorageInterfaces[] = {&keyStorageInterface};
