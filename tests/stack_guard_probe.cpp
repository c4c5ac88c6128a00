// The canary of provctl.exe, in a program of its own built the same way: prints the value the
// start-up code seeded, and with an argument writes that many bytes into an 8-byte buffer, which
// must end the process as a /GS failure does.
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" std::uintptr_t __stack_chk_guard;

namespace {

__attribute__((noinline)) void overflow(const char *text) {
    char buffer[8];
    std::memset(buffer, 'x', std::strlen(text));
    std::printf("%c\n", buffer[0]);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc > 1) {
        overflow(argv[1]);
        std::printf("returned\n");
        return 0;
    }
    std::printf("%016llx\n", static_cast<unsigned long long>(__stack_chk_guard));
    return 0;
}
