// libFuzzer over the store's whole read path: each input is the store file, read through the
// checks of its header and size, the comparison of its schema, the enumeration of its names, and a
// change's statements on it (a removal of a name no store holds, which writes nothing).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/cng.h"

namespace {

// One store file for the whole run, in a folder of its own that only this run may write.
const std::string &storeFile() {
    static std::string path;
    if (path.empty()) {
        const char *top = std::getenv("TMPDIR");
        std::string folder =
            std::string(top != nullptr && *top != '\0' ? top : "/tmp") + "/fuzz-store-XXXXXX";
        if (mkdtemp(&folder[0]) == nullptr) {
            std::abort();
        }
        path = folder + "/store.db";
        setenv("CNG_STORE", path.c_str(), 1);
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string &path = storeFile();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) {
        std::abort();
    }
    ULONG bytes = 0;
    PCRYPT_PROVIDERS providers = nullptr;
    if (BCryptEnumRegisteredProviders(&bytes, &providers) >= 0 && providers != nullptr) {
        // Every name read to its end, as the tool writes it.
        volatile std::size_t units = 0;
        for (ULONG i = 0; i < providers->cProviders; ++i) {
            for (const WCHAR *unit = providers->rgpszProviders[i]; *unit != 0; ++unit) {
                units = units + 1;
            }
        }
        BCryptFreeBuffer(providers);
    }
    BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                        L"KEY_STORAGE", L"\uFFFE no provider of a store\uFFFE");
    return 0;
}
