// The seven configuration functions as a test scripts them: each records its call and gives the
// scripted answer. Nothing is stored.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cng.h"
#include "scripted/call_log.h"
#include "scripted/script.h"

namespace {

// The last enumeration block handed out, so the log can tell whether it is the one given back.
// Kept disguised: a plain pointer would keep the block reachable, and valgrind would not count a
// block the tool never gives back as lost.
std::uintptr_t handedOutKey = 0;

// Inverting the bits hides the address and is still unique to each block. No real block gives 0,
// so 0 can mean that none is handed out.
std::uintptr_t keyOf(const void *block) {
    return ~reinterpret_cast<std::uintptr_t>(block);
}

// The four leading arguments shared by the context functions, table in decimal and interface in
// hex: the tool's calls give 1, null, 0x10001, "KEY_STORAGE".
std::string context(ULONG dwTable, LPCWSTR pszContext, ULONG dwInterface, LPCWSTR pszFunction) {
    return std::to_string(dwTable) + ", " + scripted::quoted(pszContext) + ", " +
           scripted::hex(dwInterface) + ", " + scripted::quoted(pszFunction);
}

// Lays out the record, the pointer array and the texts in one allocation, so a single free
// releases everything. The caller owns the block, and *size receives its length in bytes.
PCRYPT_PROVIDERS packNames(const scripted::ScriptedAnswer &answer, ULONG *size) {
    // With 8-byte pointers and 4-byte units, the names "A" and "BC" take 16 for the record, 16 for
    // two pointers and 20 for five units with their terminators: 52 bytes.
    size_t total = sizeof(CRYPT_PROVIDERS) + answer.names.size() * sizeof(PWSTR);
    for (const std::wstring &name : answer.names) {
        total += (name.size() + 1) * sizeof(WCHAR);
    }
    char *bytes = static_cast<char *>(std::malloc(total));
    if (bytes == nullptr) {
        // Running out of memory here must not pass for a scripted answer, so the run stops.
        std::abort();
    }
    PCRYPT_PROVIDERS providers = reinterpret_cast<PCRYPT_PROVIDERS>(bytes);
    providers->cProviders = static_cast<ULONG>(answer.names.size());
    providers->rgpszProviders = reinterpret_cast<PWSTR *>(bytes + sizeof(CRYPT_PROVIDERS));
    // The texts come last because they need the least alignment; the pointers before them stay
    // aligned whatever the name lengths are.
    WCHAR *text = reinterpret_cast<WCHAR *>(providers->rgpszProviders + answer.names.size());
    for (size_t i = 0; i < answer.names.size(); ++i) {
        providers->rgpszProviders[i] = text;
        std::memcpy(text, answer.names[i].c_str(), (answer.names[i].size() + 1) * sizeof(WCHAR));
        // Steps over the terminator too, so the next name starts right behind it.
        text += answer.names[i].size() + 1;
    }
    *size = static_cast<ULONG>(total);
    return providers;
}

} // namespace

// Like the functions below, it logs before it looks up the answer, so a call scripted to fail is
// recorded as well. The whole registration record is written out now, while the caller's strings
// behind its pointers still exist.
extern "C" NTSTATUS WINAPI BCryptRegisterProvider(LPCWSTR pszProvider, ULONG dwFlags,
                                                  PCRYPT_PROVIDER_REG pReg) {
    scripted::logCall("BCryptRegisterProvider(" + scripted::quoted(pszProvider) + ", " +
                      scripted::hex(dwFlags) + ", " + scripted::describe(pReg) + ")");
    return scripted::scriptedAnswer("BCryptRegisterProvider").status;
}

extern "C" NTSTATUS WINAPI BCryptUnregisterProvider(LPCWSTR pszProvider) {
    scripted::logCall("BCryptUnregisterProvider(" + scripted::quoted(pszProvider) + ")");
    return scripted::scriptedAnswer("BCryptUnregisterProvider").status;
}

// The position is logged in hex, so CRYPT_PRIORITY_BOTTOM shows as 0xffffffff.
extern "C" NTSTATUS WINAPI BCryptAddContextFunction(ULONG dwTable, LPCWSTR pszContext,
                                                    ULONG dwInterface, LPCWSTR pszFunction,
                                                    ULONG dwPosition) {
    scripted::logCall("BCryptAddContextFunction(" +
                      context(dwTable, pszContext, dwInterface, pszFunction) + ", " +
                      scripted::hex(dwPosition) + ")");
    return scripted::scriptedAnswer("BCryptAddContextFunction").status;
}

// Adds the provider and position after the shared arguments, which lets a log show both which list
// was changed and where in it the provider was to go.
extern "C" NTSTATUS WINAPI BCryptAddContextFunctionProvider(ULONG dwTable, LPCWSTR pszContext,
                                                            ULONG dwInterface, LPCWSTR pszFunction,
                                                            LPCWSTR pszProvider, ULONG dwPosition) {
    scripted::logCall("BCryptAddContextFunctionProvider(" +
                      context(dwTable, pszContext, dwInterface, pszFunction) + ", " +
                      scripted::quoted(pszProvider) + ", " + scripted::hex(dwPosition) + ")");
    return scripted::scriptedAnswer("BCryptAddContextFunctionProvider").status;
}

// Has no position to log, as an entry is removed by name.
extern "C" NTSTATUS WINAPI BCryptRemoveContextFunctionProvider(ULONG dwTable, LPCWSTR pszContext,
                                                               ULONG dwInterface,
                                                               LPCWSTR pszFunction,
                                                               LPCWSTR pszProvider) {
    scripted::logCall("BCryptRemoveContextFunctionProvider(" +
                      context(dwTable, pszContext, dwInterface, pszFunction) + ", " +
                      scripted::quoted(pszProvider) + ")");
    return scripted::scriptedAnswer("BCryptRemoveContextFunctionProvider").status;
}

// Gives back a block of the scripted names, which the caller must return through BCryptFreeBuffer.
extern "C" NTSTATUS WINAPI BCryptEnumRegisteredProviders(ULONG *pcbBuffer,
                                                         PCRYPT_PROVIDERS *ppBuffer) {
    // Logged before the outputs are written, so the line shows what the caller passed in: 0, null
    // buffer for the tool's own call.
    scripted::logCall("BCryptEnumRegisteredProviders(" +
                      (pcbBuffer ? std::to_string(*pcbBuffer) : std::string("null")) + ", " +
                      (ppBuffer == nullptr    ? "null"
                       : *ppBuffer == nullptr ? "null buffer"
                                              : "a buffer") +
                      ")");
    const scripted::ScriptedAnswer answer =
        scripted::scriptedAnswer("BCryptEnumRegisteredProviders");
    // The status plays no part here, so a failing call can still hand over a block. Without a
    // buffer both outputs are left untouched, and the caller's null pointer stays null.
    if (answer.hasBuffer && pcbBuffer != nullptr && ppBuffer != nullptr) {
        *ppBuffer = packNames(answer, pcbBuffer);
        // Only the latest block is remembered; an earlier one not yet released would be logged as
        // "another".
        handedOutKey = keyOf(*ppBuffer);
    }
    return answer.status;
}

extern "C" void WINAPI BCryptFreeBuffer(PVOID pvBuffer) {
    // Compares disguised values, so the block's address is never stored in plain form.
    const bool handedOut = pvBuffer != nullptr && keyOf(pvBuffer) == handedOutKey;
    scripted::logCall(std::string("BCryptFreeBuffer(") +
                      (handedOut ? "the enumeration buffer" : "another") + ")");
    // Anything else, a second release included, is only recorded: the log shows the fault.
    if (handedOut) {
        std::free(pvBuffer);
        // Cleared so that the same pointer, passed again, no longer matches and is not freed
        // twice.
        handedOutKey = 0;
    }
}
