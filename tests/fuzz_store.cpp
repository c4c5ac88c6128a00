// libFuzzer over the store and the SQLite beneath it: each input is the store file, read through
// the checks of its header and size, the comparison of its schema and the enumeration of its
// names, then changed as the tool changes it: the first name it lists removed, a provider
// registered and removed again, and a removal of a name no store holds, which writes nothing.
// Each change's reads and statements run on what the input held, and the stores the changes write
// are read by the next.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/cng.h"

namespace {

std::string folder;
std::string path;

void removeStoreFile() {
    for (const char *suffix : {"", "-lock", "-new"}) {
        unlink((path + suffix).c_str());
    }
    rmdir(folder.c_str());
}

// One store file for the whole run, in a folder of its own that only this run may write, taken
// away when the run ends.
const std::string &storeFile() {
    if (path.empty()) {
        const char *top = std::getenv("TMPDIR");
        folder = std::string(top != nullptr && *top != '\0' ? top : "/tmp") + "/fuzz-store-XXXXXX";
        if (mkdtemp(&folder[0]) == nullptr) {
            std::abort();
        }
        path = folder + "/store.db";
        setenv("CNG_STORE", path.c_str(), 1);
        std::atexit(removeStoreFile);
    }
    return path;
}

std::uint32_t bigEndian(const std::uint8_t *bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

void putBigEndian(std::uint8_t *bytes, std::uint32_t value) {
    for (int i = 3; i >= 0; --i, value >>= 8) {
        bytes[i] = static_cast<std::uint8_t>(value);
    }
}

WCHAR keyStorage[] = L"KEY_STORAGE";
WCHAR fuzzProvider[] = L"Fuzz KSP";

// What -register does: the registration with an alias and the key storage interface, then the
// provider added to the interface's function.
void registerProvider() {
    WCHAR image[] = L"fuzz_ksp.dll";
    WCHAR alias[] = L"Fuzz alias";
    PWSTR functions[] = {keyStorage};
    CRYPT_INTERFACE_REG keyStorageInterface = {NCRYPT_KEY_STORAGE_INTERFACE, CRYPT_LOCAL, 1,
                                               functions};
    PCRYPT_INTERFACE_REG interfaces[] = {&keyStorageInterface};
    PWSTR aliases[] = {alias};
    CRYPT_IMAGE_REG imageRegistration = {image, 1, interfaces};
    CRYPT_PROVIDER_REG registration = {1, aliases, &imageRegistration, nullptr};
    BCryptRegisterProvider(fuzzProvider, 0, &registration);
    BCryptAddContextFunction(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE, keyStorage,
                             CRYPT_PRIORITY_BOTTOM);
    BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE, keyStorage,
                                     fuzzProvider, CRYPT_PRIORITY_BOTTOM);
}

// What -unregister does, the registration removed even where the function did not hold it, so
// that its statements run on every store that holds the name.
void removeProvider(LPCWSTR name) {
    BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                        keyStorage, name);
    BCryptUnregisterProvider(name);
}

} // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t maxSize);

// libFuzzer's own mutations, then, most times, the header made true to the file again: its page
// count to its length in whole pages and its change counter's valid-for copy to the counter. A
// store's header is checked before anything else is read, so without this almost every mutation
// of its pages would end there.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (seed % 8 == 0 || size < 100) {
        return size;
    }
    const std::uint32_t field = static_cast<std::uint32_t>(data[16]) << 8 | data[17];
    const std::size_t page = field == 1 ? 65536 : field;
    if (page < 512 || page > 65536 || (page & (page - 1)) != 0 || maxSize < page) {
        return size;
    }
    std::size_t pages = (size + page - 1) / page;
    if (pages * page > maxSize) {
        pages = maxSize / page;
    }
    for (std::size_t at = size; at < pages * page; ++at) {
        data[at] = 0;
    }
    putBigEndian(data + 28, static_cast<std::uint32_t>(pages));
    putBigEndian(data + 92, bigEndian(data + 24));
    return pages * page;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const int fd = open(storeFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) {
        std::abort();
    }
    ULONG bytes = 0;
    PCRYPT_PROVIDERS providers = nullptr;
    std::vector<WCHAR> listed;
    if (BCryptEnumRegisteredProviders(&bytes, &providers) >= 0 && providers != nullptr) {
        // Every name read to its end, as the tool writes it; the first kept for its removal.
        volatile std::size_t units = 0;
        for (ULONG i = 0; i < providers->cProviders; ++i) {
            for (const WCHAR *unit = providers->rgpszProviders[i]; *unit != 0; ++unit) {
                units = units + 1;
                if (i == 0) {
                    listed.push_back(*unit);
                }
            }
        }
        BCryptFreeBuffer(providers);
    }
    listed.push_back(0);
    if (listed.size() > 1) {
        removeProvider(listed.data());
    }
    registerProvider();
    removeProvider(fuzzProvider);
    BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                        keyStorage, L"\uFFFE no provider of a store\uFFFE");
    return 0;
}
