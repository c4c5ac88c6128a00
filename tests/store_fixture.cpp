/*
 * Gives each store test a fresh folder and short calls for changing the configuration, and reads
 * the resulting store from outside. SetUp points CNG_STORE into that folder and TearDown clears
 * both, so the helpers reach a test's own store only between the two. Changes go through the
 * BCrypt calls with structures built on the stack, while keyStorageProviders opens the SQLite file
 * itself, so that what was written can be checked apart from what the calls report. asUnprivileged
 * runs a check under another account, because file modes do not hold root back.
 */
#include "store_fixture.h"

#include <grp.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

void StoreTest::SetUp() {
    // mkdtemp writes the chosen name over the X's, so this has to be an array of its own and not a
    // pointer to a literal.
    char pattern[] = "/tmp/store-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    // Reachable by the unprivileged user of the rights tests.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    // The cng folder is not made here, so a test's first change has to create the folder as well
    // as the file.
    store = folder + "/cng/configuration.db";
    setenv("CNG_STORE", store.c_str(), 1);
}

void StoreTest::TearDown() {
    unsetenv("CNG_STORE");
    std::error_code ignored;
    // Tests leave folders at 0555 and stores at mode 0. Rights are added from the top down first,
    // since a folder that its owner may not write cannot be emptied.
    std::filesystem::permissions(folder, std::filesystem::perms::all,
                                 std::filesystem::perm_options::add, ignored);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(folder, ignored);
}

NTSTATUS registerKsp(const std::wstring &name, const std::wstring &image,
                     const std::wstring &alias) {
    // The registration structures take pointers to writable text, so they point into copies, which
    // live until the call has returned.
    std::wstring imageCopy = image;
    std::wstring aliasCopy = alias;
    std::wstring function = L"KEY_STORAGE";
    PWSTR functions[] = {function.data()};
    CRYPT_INTERFACE_REG keyStorage = {NCRYPT_KEY_STORAGE_INTERFACE, CRYPT_LOCAL, 1, functions};
    PCRYPT_INTERFACE_REG interfaces[] = {&keyStorage};
    PWSTR aliases[] = {aliasCopy.data()};
    CRYPT_IMAGE_REG userMode = {imageCopy.data(), 1, interfaces};
    // One alias, a user-mode image and no kernel-mode image.
    CRYPT_PROVIDER_REG registration = {1, aliases, &userMode, nullptr};
    return BCryptRegisterProvider(name.c_str(), 0, &registration);
}

NTSTATUS addKeyStorageFunction() {
    return BCryptAddContextFunction(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                    L"KEY_STORAGE", CRYPT_PRIORITY_BOTTOM);
}

NTSTATUS addToKeyStorage(const std::wstring &name, ULONG position) {
    return BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                            L"KEY_STORAGE", name.c_str(), position);
}

NTSTATUS removeFromKeyStorage(const std::wstring &name) {
    return BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                               L"KEY_STORAGE", name.c_str());
}

std::vector<std::wstring> registeredNames(NTSTATUS *status) {
    ULONG size = 0;
    PCRYPT_PROVIDERS providers = nullptr;
    const NTSTATUS result = BCryptEnumRegisteredProviders(&size, &providers);
    if (status != nullptr) {
        *status = result;
    }
    std::vector<std::wstring> names;
    if (result >= 0 && providers != nullptr) {
        for (ULONG i = 0; i < providers->cProviders; ++i) {
            names.emplace_back(providers->rgpszProviders[i]);
        }
    }
    // The names were copied into strings above, so the block can go before they are returned.
    BCryptFreeBuffer(providers);
    return names;
}

std::vector<std::wstring> keyStorageProviders(const std::string &store) {
    std::vector<std::wstring> names;
    sqlite3 *db = nullptr;
    // Read-only and immutable: no journal or WAL beside the store is acted on before the tool's
    // next run.
    if (sqlite3_open_v2(("file:" + store + "?mode=ro&immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        // The function name is compared as a blob, byte for byte: one stored as "Key_Storage"
        // would not be found here, though the store's own calls match it.
        sqlite3_prepare_v2(db,
                           "SELECT p.provider FROM context_provider p "
                           "JOIN context_function f ON f.id = p.function "
                           "WHERE f.name = ?1 ORDER BY p.position",
                           -1, &statement, nullptr);
        const std::wstring function = L"KEY_STORAGE";
        // The length is in bytes: 11 units make 44 where wchar_t takes four. SQLITE_STATIC makes
        // no copy, so the string has to outlive the statement.
        sqlite3_bind_blob(statement, 1, function.data(), function.size() * sizeof(WCHAR),
                          SQLITE_STATIC);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            names.emplace_back(static_cast<const WCHAR *>(sqlite3_column_blob(statement, 0)),
                               sqlite3_column_bytes(statement, 0) / sizeof(WCHAR));
        }
        sqlite3_finalize(statement);
    }
    // SQLite can hand back a handle even when opening fails, so the close stands outside the
    // check.
    sqlite3_close(db);
    return names;
}

std::string fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool runningAsRoot() {
    return geteuid() == 0;
}

int asUnprivileged(int (*body)()) {
    if (!runningAsRoot()) {
        return body();
    }
    const pid_t child = fork();
    if (child == 0) {
        const uid_t nobody = 65534;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            _exit(125);
        }
        // The result travels as an exit status, which keeps eight bits, so it has to stay small
        // and clear of 125 and 126. _exit keeps the child from running the test program's exit
        // handlers and flushing output buffers copied from the parent.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // 126 stands for a child ended by a signal, 125 for one that could not change its account.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
