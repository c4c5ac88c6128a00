#pragma once

#include "platform/cng.h"

// The key storage interface every registered image declares; constant-initialised before main
// and never written, though the platform's records want writable pointers.
extern WCHAR keyStorageFunction[];
extern PWSTR keyStorageFunctions[];
extern CRYPT_INTERFACE_REG keyStorageInterface;
extern PCRYPT_INTERFACE_REG keyStorageInterfaces[];
