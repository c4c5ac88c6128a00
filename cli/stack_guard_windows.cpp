// The canary that GCC's -fstack-protector checks, seeded here instead of by GCC's libssp. libssp
// seeds it in a constructor through CryptAcquireContext, which loads rsaenh.dll, and rsaenh.dll's
// own imports (bcrypt.dll among them) are found by the ordinary search, from the executable's
// folder first, before main can restrict it: a planted bcrypt.dll would run with the caller's
// rights. This seeds it as MSVC's C runtime seeds its /GS cookie, from values kernel32 gives
// without loading anything, before any other initializer of the program runs.
#include <windows.h>

#include <cstdint>

extern "C" {

// Replaced at start-up, before the first function that checks it runs.
std::uintptr_t __stack_chk_guard = 0x2B992DDFA232;

// A smashed stack ends the process at once, with the status a /GS failure ends it with.
[[noreturn]] void __stack_chk_fail() {
    const UINT stackBufferOverrun = 0xC0000409; // STATUS_STACK_BUFFER_OVERRUN
    TerminateProcess(GetCurrentProcess(), stackBufferOverrun);
    for (;;) {
    }
}

} // extern "C"

namespace {

int seedStackGuard() {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    std::uintptr_t seed = (static_cast<std::uintptr_t>(now.dwHighDateTime) << 32) ^
                          now.dwLowDateTime ^ GetCurrentProcessId() ^
                          (static_cast<std::uintptr_t>(GetCurrentThreadId()) << 32) ^
                          GetTickCount64() ^ static_cast<std::uintptr_t>(counter.QuadPart) << 16 ^
                          static_cast<std::uintptr_t>(counter.QuadPart);
    // The stack's own address, laid out at random, mixed in as well.
    seed ^= reinterpret_cast<std::uintptr_t>(&seed);
    // A zero byte first, as glibc's canary has: a string copy cannot write past it unseen.
    __stack_chk_guard = seed << 8;
    return 0;
}

// The C runtime's start-up calls what lies in .CRT$XI*, in name order, before C++'s static
// initializers and main.
__attribute__((section(".CRT$XIB"), used)) int (*const seedAtStartUp)() = seedStackGuard;

} // namespace
