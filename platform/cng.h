// The CNG provider-configuration functions, records, constants and statuses the operations use.
// Windows takes them from its own headers; elsewhere they are declared here in the published
// layouts, with wchar_t as the code unit, and a stand-in library implements the functions.
#pragma once

#ifdef _WIN32

#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <bcrypt.h>
#include <ncrypt.h>
#include <ntstatus.h>

#else

#include <cstdint>

#define WINAPI

// Signed and exactly 32 bits wide: the operations test for failure with status < 0, which works
// because error codes have the top bit set.
typedef std::int32_t NTSTATUS;
// Fixed at 32 bits, since unsigned long has 64 on many non-Windows systems and would change the
// record layouts.
typedef std::uint32_t ULONG;
typedef wchar_t WCHAR;
typedef WCHAR *PWSTR;
typedef const WCHAR *LPCWSTR;
typedef void *PVOID;

// The cast matters where long has 64 bits: 0xC0000022L is then the positive number 3221225506, and
// only as an NTSTATUS does it become -1073741790, which compares equal to a returned status and
// tests below zero.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
// The operations branch on just three of these codes: this one, STATUS_ACCESS_DENIED and
// STATUS_NOT_FOUND. Any other negative status is handled as a general failure.
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_FILE_IS_A_DIRECTORY ((NTSTATUS)0xC00000BAL)
#define STATUS_FILE_CORRUPT_ERROR ((NTSTATUS)0xC0000102L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_DISK_FULL ((NTSTATUS)0xC000007FL)
#define STATUS_MEDIA_WRITE_PROTECTED ((NTSTATUS)0xC00000A2L)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_INVALID_OWNER ((NTSTATUS)0xC000005AL)
#define STATUS_NAME_TOO_LONG ((NTSTATUS)0xC0000106L)
#define STATUS_REVISION_MISMATCH ((NTSTATUS)0xC0000059L)
#define STATUS_NOT_A_DIRECTORY ((NTSTATUS)0xC0000103L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_REPARSE_POINT_NOT_RESOLVED ((NTSTATUS)0xC0000280L)
#define STATUS_FILE_TOO_LARGE ((NTSTATUS)0xC0000904L)
#define STATUS_TOO_MANY_OPENED_FILES ((NTSTATUS)0xC000011FL)
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185L)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_FILE_INVALID ((NTSTATUS)0xC0000098L)
#define STATUS_LOCK_NOT_GRANTED ((NTSTATUS)0xC0000055L)
#define STATUS_UNEXPECTED_IO_ERROR ((NTSTATUS)0xC00000E9L)
#define STATUS_INTERNAL_DB_ERROR ((NTSTATUS)0xC0000158L)

// The configuration table a call works on; the operations pass CRYPT_LOCAL throughout.
#define CRYPT_LOCAL 0x00000001
#define CRYPT_DOMAIN 0x00000002
// Positions in a priority list: 0 puts an entry first, and the largest ULONG puts it last, behind
// those already there.
#define CRYPT_PRIORITY_TOP 0x00000000
#define CRYPT_PRIORITY_BOTTOM 0xFFFFFFFF
#define NCRYPT_KEY_STORAGE_INTERFACE 0x00010001

// In these records each count gives the length of the pointer array that follows it, so the two
// must be changed together.
typedef struct _CRYPT_INTERFACE_REG {
    ULONG dwInterface;
    ULONG dwFlags;
    ULONG cFunctions;
    PWSTR *rgpszFunctions;
} CRYPT_INTERFACE_REG, *PCRYPT_INTERFACE_REG;

typedef struct _CRYPT_IMAGE_REG {
    PWSTR pszImage;
    ULONG cInterfaces;
    PCRYPT_INTERFACE_REG *rgpInterfaces;
} CRYPT_IMAGE_REG, *PCRYPT_IMAGE_REG;

// pUM describes the user-mode image and pKM the kernel-mode one; a null pointer means the provider
// has no image of that kind.
typedef struct _CRYPT_PROVIDER_REG {
    ULONG cAliases;
    PWSTR *rgpszAliases;
    PCRYPT_IMAGE_REG pUM;
    PCRYPT_IMAGE_REG pKM;
} CRYPT_PROVIDER_REG, *PCRYPT_PROVIDER_REG;

// What the enumeration hands back: rgpszProviders holds cProviders zero-terminated names, readable
// only until the block goes to BCryptFreeBuffer.
typedef struct _CRYPT_PROVIDERS {
    ULONG cProviders;
    PWSTR *rgpszProviders;
} CRYPT_PROVIDERS, *PCRYPT_PROVIDERS;

extern "C" {
NTSTATUS WINAPI BCryptAddContextFunction(ULONG dwTable, LPCWSTR pszContext, ULONG dwInterface,
                                         LPCWSTR pszFunction, ULONG dwPosition);
// With *ppBuffer null on entry the callee allocates the block, and the caller must release it with
// BCryptFreeBuffer.
NTSTATUS WINAPI BCryptEnumRegisteredProviders(ULONG *pcbBuffer, PCRYPT_PROVIDERS *ppBuffer);
void WINAPI BCryptFreeBuffer(PVOID pvBuffer);
}

#endif

#if !defined(_WIN32) || defined(__MINGW32__)
// The Windows SDK's bcrypt.h declares these four; MinGW-w64's lacks them, though its import
// library exports them, and elsewhere no header has any of the functions.
extern "C" {
NTSTATUS WINAPI BCryptRegisterProvider(LPCWSTR pszProvider, ULONG dwFlags,
                                       PCRYPT_PROVIDER_REG pReg);
NTSTATUS WINAPI BCryptUnregisterProvider(LPCWSTR pszProvider);
// Puts a provider in the list of one function of an interface; registering the provider is a
// separate call, so -register needs both.
NTSTATUS WINAPI BCryptAddContextFunctionProvider(ULONG dwTable, LPCWSTR pszContext,
                                                 ULONG dwInterface, LPCWSTR pszFunction,
                                                 LPCWSTR pszProvider, ULONG dwPosition);
NTSTATUS WINAPI BCryptRemoveContextFunctionProvider(ULONG dwTable, LPCWSTR pszContext,
                                                    ULONG dwInterface, LPCWSTR pszFunction,
                                                    LPCWSTR pszProvider);
}
#endif
