// A bcrypt.dll as whoever may write the folder of provctl.exe would plant it there: it says on
// standard error that it was loaded, and fails every call the scripted platform would answer, so a
// run that took it instead of the system folder's shows in every stream.
#include <cstring>

#include "platform/cng.h"

namespace {

void say(const char *text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
              nullptr);
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        say("planted bcrypt.dll loaded\r\n");
    }
    return TRUE;
}

extern "C" NTSTATUS WINAPI BCryptRegisterProvider(LPCWSTR, ULONG, PCRYPT_PROVIDER_REG) {
    return STATUS_UNSUCCESSFUL;
}

extern "C" NTSTATUS WINAPI BCryptUnregisterProvider(LPCWSTR) {
    return STATUS_UNSUCCESSFUL;
}

extern "C" NTSTATUS WINAPI BCryptAddContextFunction(ULONG, LPCWSTR, ULONG, LPCWSTR, ULONG) {
    return STATUS_UNSUCCESSFUL;
}

extern "C" NTSTATUS WINAPI BCryptAddContextFunctionProvider(ULONG, LPCWSTR, ULONG, LPCWSTR, LPCWSTR,
                                                            ULONG) {
    return STATUS_UNSUCCESSFUL;
}

extern "C" NTSTATUS WINAPI BCryptRemoveContextFunctionProvider(ULONG, LPCWSTR, ULONG, LPCWSTR,
                                                               LPCWSTR) {
    return STATUS_UNSUCCESSFUL;
}

extern "C" NTSTATUS WINAPI BCryptEnumRegisteredProviders(ULONG *, PCRYPT_PROVIDERS *) {
    return STATUS_UNSUCCESSFUL;
}

extern "C" void WINAPI BCryptFreeBuffer(PVOID) {}
