// The stand-in configuration store, called as the tool calls CNG.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <thread>

#include "store_fixture.h"

namespace {

// Compared with the function names read back from the file, and lent by pointer to the hand-built
// registration of the allocation test, which must not allocate while its calls run.
const std::wstring keyStorage = L"KEY_STORAGE";

// The prefix is widened one char at a time, with no decoding, so it must be ASCII. named("P",
// 3007) gives L"P3007".
std::wstring named(const char *prefix, int i) {
    return std::wstring(prefix, prefix + std::strlen(prefix)) + std::to_wstring(i);
}

// The store file as another SQLite may look at it without acting on it: read-only and immutable,
// so that no journal or WAL beside it is rolled back or applied before the tool's next run.
sqlite3 *lookAt(const std::string &store) {
    sqlite3 *db = nullptr;
    // SQLITE_OPEN_URI makes SQLite read what follows the question mark as parameters; without it
    // the whole string would be taken for a file name. The caller closes the handle.
    sqlite3_open_v2(("file:" + store + "?mode=ro&immutable=1").c_str(), &db,
                    SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    return db;
}

// One column of every row of a query on the store file.
std::vector<std::wstring> column(const std::string &store, const char *sql) {
    std::vector<std::wstring> values;
    sqlite3 *db = lookAt(store);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite gives a null pointer for a blob of no bytes, hence the fallback to L"" below. The
        // pointer holds only until the next step, so the units are copied into the list within the
        // same turn of the loop.
        const auto *units = static_cast<const WCHAR *>(sqlite3_column_blob(statement, 0));
        // The length comes from the blob's byte count and not from a terminator: names are stored
        // without one, and a unit of zero inside a value would be kept. Three units take 3 *
        // sizeof(WCHAR) bytes, and the division gives 3 again.
        values.emplace_back(units ? units : L"",
                            sqlite3_column_bytes(statement, 0) / sizeof(WCHAR));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return values;
}

// Gives "ok" for a sound file, otherwise the first problem SQLite reports, or its error message
// where the check cannot run, so a failed comparison prints the cause.
std::string integrity(const std::string &store) {
    sqlite3 *db = lookAt(store);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
    // The text belongs to the statement and the message to the connection, so it is copied into a
    // string before either is let go.
    std::string result = sqlite3_step(statement) == SQLITE_ROW
                             ? reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))
                             : sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

using Names = std::vector<std::wstring>;

// How many more C++ allocations may succeed before one fails; negative: all do.
long allocationsLeft = -1;

} // namespace

// The C++ library's allocations, failing on request: the store grows strings and lists with
// them, and none of its calls may let std::bad_alloc out to a C caller.
void *operator new(std::size_t size) {
    // Zero is not counted down further, so once one allocation has failed the next ones fail too,
    // until the test sets the counter back to -1. With 2 left, two succeed and the third throws.
    if (allocationsLeft == 0) {
        throw std::bad_alloc();
    }
    // A negative count is left as it is, which keeps the limit off for the other tests and for the
    // test framework, whose allocations come through here too.
    if (allocationsLeft > 0) {
        --allocationsLeft;
    }
    // malloc may answer a request for 0 bytes with null, which would be taken here for exhausted
    // memory; operator new must give a non-null block for it, so one byte is asked for.
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// Blocks come from malloc in the operator new above, so both forms of delete must hand them to
// free. Changing one side of the set means changing the others.
void operator delete(void *block) noexcept {
    std::free(block);
}

// Kept out of line: inlined into a caller, GCC would see std::free take the block that operator
// new gave, and warn of a mismatch (-Wmismatched-new-delete) that this pair does not have.
[[gnu::noinline]] void operator delete(void *block, std::size_t) noexcept {
    std::free(block);
}

// Reads each table a registration writes straight from the file, not through the store's own
// listing, so that a value written wrongly and read back with the same mistake would still show.
TEST_F(StoreTest, RegistrationKeepsNameAliasImageInterfaceAndFunction) {
    ASSERT_EQ(registerKsp(L"Contoso KSP", L"C:\\ksp\\contoso.dll", L"Contoso"), STATUS_SUCCESS);
    EXPECT_EQ(column(store, "SELECT name FROM provider"), Names{L"Contoso KSP"});
    EXPECT_EQ(column(store, "SELECT image FROM provider"), Names{L"C:\\ksp\\contoso.dll"});
    EXPECT_EQ(column(store, "SELECT alias FROM provider_alias"), Names{L"Contoso"});
    EXPECT_EQ(column(store, "SELECT name FROM image_function"), Names{keyStorage});
    // column() reads blobs, and these two columns are integers, so the statement is stepped by
    // hand.
    sqlite3 *db = lookAt(store);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT interface, flags FROM image_interface", -1, &statement, nullptr);
    // An ASSERT, because the columns read below have no defined value unless a row is there.
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(statement, 0), NCRYPT_KEY_STORAGE_INTERFACE);
    EXPECT_EQ(sqlite3_column_int64(statement, 1), CRYPT_LOCAL);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST_F(StoreTest, EveryAliasIsKeptInItsPlace) {
    std::wstring image = L"x.dll";
    std::wstring first = L"First";
    std::wstring second = L"Second";
    PWSTR aliases[] = {first.data(), second.data()};
    // No interfaces at all, a count of 0 with a null list, is a valid image. A count of 1 with a
    // null list is refused, as UnsupportedArgumentsAreInvalid shows.
    CRYPT_IMAGE_REG userMode = {image.data(), 0, nullptr};
    CRYPT_PROVIDER_REG registration = {2, aliases, &userMode, nullptr};
    ASSERT_EQ(BCryptRegisterProvider(L"A", 0, &registration), STATUS_SUCCESS);
    // Sorted by the stored position, so this fails if the aliases were written without their place
    // in the array or in another order.
    EXPECT_EQ(column(store, "SELECT alias FROM provider_alias ORDER BY position"),
              (Names{L"First", L"Second"}));
}

TEST_F(StoreTest, SecondRegistrationOfANameCollidesAndChangesNothing) {
    ASSERT_EQ(registerKsp(L"A", L"first.dll", L"first"), STATUS_SUCCESS);
    // The image and alias differ from the first registration's, so the two reads below tell a
    // refusal from an overwrite, and from a second alias row left behind by a change given up
    // halfway.
    EXPECT_EQ(registerKsp(L"A", L"second.dll", L"second"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(column(store, "SELECT image FROM provider"), Names{L"first.dll"});
    EXPECT_EQ(column(store, "SELECT alias FROM provider_alias"), Names{L"first"});
}

TEST_F(StoreTest, FunctionIsCreatedOnceAndAddingItAgainSucceeds) {
    // No function exists yet, nor even a store file: adding a provider does not create the
    // function it names. The function has to be added first, which is the order the other tests
    // keep.
    EXPECT_EQ(addToKeyStorage(L"A"), STATUS_NOT_FOUND);
    ASSERT_EQ(addKeyStorageFunction(), STATUS_SUCCESS);
    // Unlike a second registration of a provider, this is a success and not a collision, so a
    // caller may add the function each time without looking first. The single row below shows that
    // the repeat wrote nothing more.
    EXPECT_EQ(addKeyStorageFunction(), STATUS_SUCCESS);
    EXPECT_EQ(column(store, "SELECT name FROM context_function"), Names{keyStorage});
}

// None of these names is registered: a function's list takes a provider's name without asking
// whether such a provider exists.
TEST_F(StoreTest, ProvidersTakeTheirPositionInTheFunction) {
    ASSERT_EQ(addKeyStorageFunction(), STATUS_SUCCESS);
    EXPECT_EQ(addToKeyStorage(L"A"), STATUS_SUCCESS);
    EXPECT_EQ(addToKeyStorage(L"B"), STATUS_SUCCESS);
    // The list grows as A; A B; then C at the top gives C A B; D at position 1 gives C D A B; and
    // E at 99, past the end, is put last: C D A B E.
    EXPECT_EQ(addToKeyStorage(L"C", CRYPT_PRIORITY_TOP), STATUS_SUCCESS);
    EXPECT_EQ(addToKeyStorage(L"D", 1), STATUS_SUCCESS);
    EXPECT_EQ(addToKeyStorage(L"E", 99), STATUS_SUCCESS);
    EXPECT_EQ(keyStorageProviders(store), (Names{L"C", L"D", L"A", L"B", L"E"}));

    // A name already in the list is refused even with another position, and the same order read
    // again shows that it was not moved to the top.
    EXPECT_EQ(addToKeyStorage(L"A", CRYPT_PRIORITY_TOP), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(keyStorageProviders(store), (Names{L"C", L"D", L"A", L"B", L"E"}));
}

TEST_F(StoreTest, RemovalAndDeregistrationFindOnlyWhatIsThere) {
    ASSERT_EQ(addKeyStorageFunction(), STATUS_SUCCESS);
    ASSERT_EQ(registerKsp(L"A"), STATUS_SUCCESS);
    ASSERT_EQ(addToKeyStorage(L"A"), STATUS_SUCCESS);

    // The function and the list are there but B is not in it, so the answer is about the
    // provider's name. The second removal of A below gives the same answer once its entry is gone.
    EXPECT_EQ(removeFromKeyStorage(L"B"), STATUS_NOT_FOUND);
    EXPECT_EQ(removeFromKeyStorage(L"A"), STATUS_SUCCESS);
    EXPECT_EQ(removeFromKeyStorage(L"A"), STATUS_NOT_FOUND);
    EXPECT_EQ(keyStorageProviders(store), Names{});

    EXPECT_EQ(BCryptUnregisterProvider(L"B"), STATUS_NOT_FOUND);
    EXPECT_EQ(BCryptUnregisterProvider(L"A"), STATUS_SUCCESS);
    EXPECT_EQ(BCryptUnregisterProvider(L"A"), STATUS_NOT_FOUND);
    EXPECT_EQ(registeredNames(), Names{});
    // These tables hold rows that point to a provider by its id. Rows left after the provider is
    // removed would belong to nothing, or to a later provider if the id were used again.
    for (const char *table : {"provider_alias", "image_interface", "image_function"}) {
        EXPECT_EQ(column(store, (std::string("SELECT provider FROM ") + table).c_str()), Names{})
            << table << " kept rows of a removed provider";
    }
}

TEST_F(StoreTest, EnumerationListsInOrderOfRegistrationInOneBlock) {
    for (const wchar_t *name : {L"zeta", L"alpha", L"mid"}) {
        ASSERT_EQ(registerKsp(name), STATUS_SUCCESS);
    }
    // Registering alpha again must put it last, not back in its old place: zeta, alpha, mid
    // becomes zeta, mid, alpha. That order is also not alphabetical, so sorting by name would fail
    // here too.
    ASSERT_EQ(BCryptUnregisterProvider(L"alpha"), STATUS_SUCCESS);
    ASSERT_EQ(registerKsp(L"alpha"), STATUS_SUCCESS);

    ULONG size = 0;
    PCRYPT_PROVIDERS providers = nullptr;
    ASSERT_EQ(BCryptEnumRegisteredProviders(&size, &providers), STATUS_SUCCESS);
    ASSERT_NE(providers, nullptr);
    ASSERT_EQ(providers->cProviders, 3u);
    // The reported size is in bytes, so the bounds are compared as char pointers and not as WCHAR
    // pointers.
    const char *begin = reinterpret_cast<const char *>(providers);
    Names names;
    for (ULONG i = 0; i < providers->cProviders; ++i) {
        const char *text = reinterpret_cast<const char *>(providers->rgpszProviders[i]);
        // Both ends are checked, terminator included: "mid" takes 3 + 1 units, so its start plus 4
        // * sizeof(WCHAR) may not pass the end of the block. A caller frees one block, so no name
        // may live elsewhere.
        EXPECT_TRUE(text >= begin &&
                    text + (std::wcslen(providers->rgpszProviders[i]) + 1) * sizeof(WCHAR) <=
                        begin + size)
            << "name " << i << " lies outside the reported block";
        // Copied here because the names lie in the block that BCryptFreeBuffer takes back before
        // the comparison.
        names.emplace_back(providers->rgpszProviders[i]);
    }
    BCryptFreeBuffer(providers);
    EXPECT_EQ(names, (Names{L"zeta", L"mid", L"alpha"}));
}

TEST_F(StoreTest, MissingStoreReadsAsEmptyAndFirstChangeCreatesIt) {
    // Starts as a failure, so the check for success below holds only if the listing has set it.
    NTSTATUS status = -1;
    EXPECT_EQ(registeredNames(&status), Names{});
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(folder + "/cng")) << "a read created the store";
    // Changes that would find nothing there make nothing either.
    EXPECT_EQ(removeFromKeyStorage(L"A"), STATUS_NOT_FOUND);
    EXPECT_EQ(BCryptUnregisterProvider(L"A"), STATUS_NOT_FOUND);
    EXPECT_EQ(addToKeyStorage(L"A"), STATUS_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(folder + "/cng")) << "a change that found nothing created";

    // With this umask a file created as 0644 would come out 0600 and a folder created as 0755
    // would come out 0700. The modes checked below therefore show that the store sets them itself
    // and does not rely on the caller's umask.
    const mode_t previous = umask(077);
    status = registerKsp(L"A");
    // Put back before the assertion, which would leave the test at once and let the narrow umask
    // reach the tests after it.
    umask(previous);
    ASSERT_EQ(status, STATUS_SUCCESS);
    struct stat info = {};
    ASSERT_EQ(stat(store.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits with set-user-ID, set-group-ID
    // and sticky, so one of those set by mistake would fail the comparison as well.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((folder + "/cng").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // The store, readable by all, and the writers' lock, which no one else may open: no journal,
    // WAL or draft beside them once the change is done.
    std::vector<std::string> beside;
    for (const auto &entry : std::filesystem::directory_iterator(folder + "/cng")) {
        beside.push_back(entry.path().filename());
    }
    // directory_iterator gives entries in no set order, so they are sorted before being compared
    // with the list.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"configuration.db", "configuration.db-lock"}));
    ASSERT_EQ(stat((store + "-lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(StoreTest, UnsupportedArgumentsAreInvalid) {
    std::wstring image = L"x.dll";
    PWSTR none[] = {nullptr};
    CRYPT_IMAGE_REG userMode = {image.data(), 0, nullptr};
    // An otherwise valid registration that also fills the last member, which the other
    // registrations here leave null.
    CRYPT_PROVIDER_REG kernelToo = {0, nullptr, &userMode, &userMode};
    CRYPT_PROVIDER_REG noImage = {0, nullptr, nullptr, nullptr};
    CRYPT_PROVIDER_REG nullAlias = {1, none, &userMode, nullptr};
    CRYPT_PROVIDER_REG plain = {0, nullptr, &userMode, nullptr};
    CRYPT_IMAGE_REG noInterfaces = {image.data(), 1, nullptr};
    CRYPT_PROVIDER_REG nullInterfaces = {0, nullptr, &noInterfaces, nullptr};
    ULONG size = 0;
    PCRYPT_PROVIDERS providers = nullptr;
    CRYPT_PROVIDERS callerBuffer = {};
    // A non-null pointer on entry offers the caller's own buffer. The listing supports only a
    // block it allocates itself, so the pointer must be null going in.
    PCRYPT_PROVIDERS given = &callerBuffer;

    // The initializers run in order from the first to the last, so the index printed on a failure
    // leads to the call: 0 is the null name, 3 the one with flags 0x10000.
    const NTSTATUS answers[] = {
        BCryptRegisterProvider(nullptr, 0, &plain),
        BCryptRegisterProvider(L"", 0, &plain),
        BCryptRegisterProvider(L"A", 0, nullptr),
        BCryptRegisterProvider(L"A", 0x10000, &plain),
        BCryptRegisterProvider(L"A", 0, &kernelToo),
        BCryptRegisterProvider(L"A", 0, &noImage),
        BCryptRegisterProvider(L"A", 0, &nullAlias),
        BCryptRegisterProvider(L"A", 0, &nullInterfaces),
        BCryptUnregisterProvider(nullptr),
        BCryptAddContextFunction(CRYPT_DOMAIN, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                 L"KEY_STORAGE", CRYPT_PRIORITY_BOTTOM),
        BCryptAddContextFunction(CRYPT_LOCAL, L"Default", NCRYPT_KEY_STORAGE_INTERFACE,
                                 L"KEY_STORAGE", CRYPT_PRIORITY_BOTTOM),
        BCryptAddContextFunction(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE, nullptr,
                                 CRYPT_PRIORITY_BOTTOM),
        BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                         L"KEY_STORAGE", nullptr, CRYPT_PRIORITY_BOTTOM),
        BCryptAddContextFunctionProvider(CRYPT_DOMAIN, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                         L"KEY_STORAGE", L"A", CRYPT_PRIORITY_BOTTOM),
        BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, L"Default", NCRYPT_KEY_STORAGE_INTERFACE,
                                            L"KEY_STORAGE", L"A"),
        BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                            L"KEY_STORAGE", nullptr),
        BCryptEnumRegisteredProviders(nullptr, &providers),
        BCryptEnumRegisteredProviders(&size, nullptr),
        BCryptEnumRegisteredProviders(&size, &given),
    };
    for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i) {
        EXPECT_EQ(answers[i], STATUS_INVALID_PARAMETER) << "call " << i;
    }
    // No call here has a valid counterpart before it, so the store's folder must still be absent:
    // arguments are checked before the folder is made.
    EXPECT_FALSE(std::filesystem::exists(folder + "/cng")) << "a refused call created the store";
}

TEST_F(StoreTest, EveryCodeUnitRoundTrips) {
    // Names are key names (NamesNoRegistryKeyCanHaveAreRefusedAtEveryCall): every byte but the
    // backslash, and no more than 255 units. The image and the alias take any text.
    std::wstring everyByte;
    // Starts at 1, since 0 would end the name for calls that take a terminated string. 1 to 0xFF
    // makes 255 units.
    for (wchar_t unit = 1; unit <= 0xFF; ++unit) {
        everyByte.push_back(unit);
    }
    // Taking out the one backslash leaves 254 units, within the limit of 255 for a name. The image
    // and alias below use the full set.
    std::wstring everyByteButBackslash = everyByte;
    everyByteButBackslash.erase(everyByteButBackslash.find(L'\\'), 1);
    // 65,536 + 255 = 65,791 units, far past the limit on names, backslash included, to show that
    // the limit is not applied to images and aliases.
    const std::wstring longText = std::wstring(65536, L'k') + everyByte;
    const Names names = {
        L"it's",
        L"x\"; DROP TABLE provider; --",
        L"%s%n",
        everyByteButBackslash,
        std::wstring(255, L'k'),
        std::wstring(L"surrogate \xD800 and beyond \x10FFFF"),
    };
    ASSERT_EQ(addKeyStorageFunction(), STATUS_SUCCESS);
    for (const std::wstring &name : names) {
        // Image and alias are derived from the name, so each row read back can be matched with its
        // own provider.
        ASSERT_EQ(registerKsp(name, name + L".dll", L"alias " + name), STATUS_SUCCESS);
        ASSERT_EQ(addToKeyStorage(name), STATUS_SUCCESS);
    }
    EXPECT_EQ(registeredNames(), names);
    EXPECT_EQ(keyStorageProviders(store), names);
    Names images;
    for (const std::wstring &name : names) {
        images.push_back(name + L".dll");
    }
    // Registered only after the two comparisons with names, which would otherwise need this
    // provider too. Its own name is short; only its image and alias are long.
    ASSERT_EQ(registerKsp(L"long texts", longText + L".dll", L"alias " + longText), STATUS_SUCCESS);
    images.push_back(longText + L".dll");
    EXPECT_EQ(column(store, "SELECT image FROM provider ORDER BY id"), images);
    // Providers' ids grow in order of registration, so the last row by provider is the one just
    // registered.
    EXPECT_EQ(column(store, "SELECT alias FROM provider_alias ORDER BY provider").back(),
              L"alias " + longText);
}

namespace {

// Says on standard error which answer was not the one wanted, and counts it: the body may run in a
// child under another account, which hands back only its exit status.
int miss(const char *call, NTSTATUS got, NTSTATUS wanted) {
    // 0 or 1, so that the bodies below can add up their answers: a sum of 0 means each call
    // answered as wanted.
    if (got == wanted) {
        return 0;
    }
    std::fprintf(stderr, "%s answered 0x%08X, not 0x%08X\n", call, static_cast<unsigned>(got),
                 static_cast<unsigned>(wanted));
    return 1;
}

// Counts up to two misses, one for the status and one for the names, since a listing may answer
// success and still give the wrong list.
int listingMiss(const Names &wanted) {
    NTSTATUS status = -1;
    const Names names = registeredNames(&status);
    int wrong = miss("the listing", status, STATUS_SUCCESS);
    if (names != wanted) {
        // Only the counts are printed; two equal numbers here mean that a name or the order
        // differs.
        std::fprintf(stderr, "the listing gave %zu names, not %zu\n", names.size(), wanted.size());
        ++wrong;
    }
    return wrong;
}

// Takes no arguments because asUnprivileged accepts only a plain function pointer. C++ does not
// fix the order in which the operands of + run, so the calls must not depend on one another: a
// refused change leaves A where it was, whichever comes first.
int changesAreRefusedButListingWorks() {
    return miss("registration", registerKsp(L"B"), STATUS_ACCESS_DENIED) +
           miss("adding the function", addKeyStorageFunction(), STATUS_ACCESS_DENIED) +
           miss("adding to the function", addToKeyStorage(L"B"), STATUS_ACCESS_DENIED) +
           miss("removal from the function", removeFromKeyStorage(L"A"), STATUS_ACCESS_DENIED) +
           miss("deregistration", BCryptUnregisterProvider(L"A"), STATUS_ACCESS_DENIED) +
           listingMiss(Names{L"A"});
}

// Even the listing must fail here. A store that cannot be read must not pass for a missing one,
// which lists as empty with success.
int everythingIsRefused() {
    NTSTATUS status = 0;
    registeredNames(&status);
    return miss("the listing", status, STATUS_ACCESS_DENIED) +
           miss("registration", registerKsp(L"B"), STATUS_ACCESS_DENIED) +
           miss("removal from the function", removeFromKeyStorage(L"A"), STATUS_ACCESS_DENIED);
}

// No store exists in this case, so the listing succeeds with no names while the changes are
// refused for want of rights to the folder.
int creationIsRefused() {
    return miss("registration", registerKsp(L"B"), STATUS_ACCESS_DENIED) +
           miss("adding the function", addKeyStorageFunction(), STATUS_ACCESS_DENIED) +
           // One that would find nothing needs the same rights before it says so.
           miss("removal from the function", removeFromKeyStorage(L"B"), STATUS_ACCESS_DENIED) +
           listingMiss(Names{});
}

// The function comes before A's place in it, which would be STATUS_NOT_FOUND otherwise. A failed
// ASSERT leaves only this helper, not the test that called it.
void makeStoreWithA() {
    ASSERT_EQ(registerKsp(L"A"), STATUS_SUCCESS);
    ASSERT_EQ(addKeyStorageFunction(), STATUS_SUCCESS);
    ASSERT_EQ(addToKeyStorage(L"A"), STATUS_SUCCESS);
}

} // namespace

TEST_F(StoreTest, StoreThatMayBeReadButNotChangedRefusesChangesAndStillLists) {
    makeStoreWithA();
    const struct {
        const char *kind;
        mode_t file;
        mode_t folder;
    } kinds[] = {
        {"read-only store", 0444, 0555},
        // The caller's own store: its replacement could not be put in the folder.
        {"writable store in a read-only folder", 0644, 0555},
    };
    for (const auto &kind : kinds) {
        // Run as root, the test has made a store that belongs to root, and its owner's write bit
        // would not help the unprivileged body. The row with 0200 set therefore gives the file
        // away first; 0444 has no such bit and stays root's. Without root the file is the caller's
        // already.
        if (runningAsRoot() && (kind.file & 0200) != 0) {
            ASSERT_EQ(chown(store.c_str(), 65534, 65534), 0);
        }
        chmod(store.c_str(), kind.file);
        // 0555 lets the folder be entered and listed but takes no new name, so neither a draft nor
        // a rename over the store is possible, whatever the file's own mode.
        chmod((folder + "/cng").c_str(), kind.folder);
        // Read in each round after the modes are set and before the body runs, so the comparison
        // covers just the refused calls.
        const std::string before = fileBytes(store);
        EXPECT_EQ(asUnprivileged(changesAreRefusedButListingWorks), 0) << kind.kind;
        EXPECT_EQ(fileBytes(store), before) << kind.kind;
    }
}

TEST_F(StoreTest, UnreadableStoreRefusesEverything) {
    makeStoreWithA();
    // Mode 0 shuts out the owner too, but not root, hence the body run as an unprivileged user.
    chmod(store.c_str(), 0);
    EXPECT_EQ(asUnprivileged(everythingIsRefused), 0);
    chmod(store.c_str(), 0644);
    // Readable again, the store must still hold A: the refused removal did not touch it.
    EXPECT_EQ(registeredNames(), Names{L"A"});
}

TEST_F(StoreTest, MissingStoreInReadOnlyFolderIsNotCreated) {
    std::filesystem::create_directory(folder + "/cng");
    chmod((folder + "/cng").c_str(), 0555);
    EXPECT_EQ(asUnprivileged(creationIsRefused), 0);
    // Not even a lock file may remain from the refused changes.
    EXPECT_TRUE(std::filesystem::is_empty(folder + "/cng"));

    // Second case: the store's folder is missing too and its parent takes no new names. The folder
    // is removed before the parent loses its write permission, since removal needs it.
    std::filesystem::remove(folder + "/cng");
    chmod(folder.c_str(), 0555);
    EXPECT_EQ(asUnprivileged(creationIsRefused), 0);
    EXPECT_FALSE(std::filesystem::exists(folder + "/cng"));
}

TEST_F(StoreTest, FileLargerThanMemoryIsToldFromItsHeaderAlone) {
    makeStoreWithA();
    // The first 100 bytes of an SQLite file are its header. With the real header the file looks
    // like a store whose recorded size cannot match; with 100 times 'x' it is no SQLite file at
    // all. Both must give the same answer.
    const std::string header = fileBytes(store).substr(0, 100);
    for (const std::string &start : {header, std::string(100, 'x')}) {
        // Sparse: a tebibyte that takes no room, and more than any allocation may hold.
        writeFile(store, start);
        // off_t{1} makes the shift a 64-bit one where off_t is that wide; a plain int could not
        // hold 2^40 = 1,099,511,627,776.
        if (truncate(store.c_str(), off_t{1} << 40) != 0) {
            GTEST_SKIP() << "this file system holds no file so large";
        }
        NTSTATUS listed = 0;
        registeredNames(&listed);
        EXPECT_EQ(listed, STATUS_FILE_CORRUPT_ERROR);
        EXPECT_EQ(registerKsp(L"B"), STATUS_FILE_CORRUPT_ERROR);
    }
}

TEST_F(StoreTest, ConcurrentRunsLoseNothing) {
    const int processes = 8;
    const int each = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            int failures = 0;
            for (int i = 0; i < each; ++i) {
                // Each process has a range of 1,000 numbers and uses 25 of them: process 3, turn 7
                // is P3007. No two children share a name, so a collision would be an error of the
                // store.
                const std::wstring name = named("P", p * 1000 + i);
                failures += registerKsp(name) != STATUS_SUCCESS;
                // Repeated by each child in each turn: whichever comes first creates the function
                // and the others must be told success, even when several arrive together.
                failures += addKeyStorageFunction() != STATUS_SUCCESS;
                failures += addToKeyStorage(name) != STATUS_SUCCESS;
                NTSTATUS listed = 0;
                registeredNames(&listed);
                failures += listed != STATUS_SUCCESS;
            }
            // _exit skips the exit handlers and buffered output copied from the parent by fork.
            // Only the low 8 bits of the status reach the parent, so 256 failures would read as 0;
            // 25 turns of four checks can make 100 at most.
            _exit(failures > 100 ? 100 : failures);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        // WIFEXITED comes first: a child ended by a signal has no exit status to trust and counts
        // as failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a child saw failures: " << WEXITSTATUS(status);
    }
    // 8 * 25 = 200 in both places. A change written from an outdated copy of the store would drop
    // another child's names, and the count would fall short.
    EXPECT_EQ(registeredNames().size(), static_cast<size_t>(processes * each));
    EXPECT_EQ(keyStorageProviders(store).size(), static_cast<size_t>(processes * each));
}

TEST_F(StoreTest, RunKilledMidChangeLeavesAWholeStore) {
    // Made before the first child starts, so that each child's addToKeyStorage finds its function
    // from the first turn.
    ASSERT_EQ(addKeyStorageFunction(), STATUS_SUCCESS);
    // A fixed seed repeats the same waits in each run, though where in a change the kill lands
    // still depends on scheduling.
    std::mt19937 random(11);
    for (int round = 0; round < 15; ++round) {
        const pid_t child = fork();
        if (child == 0) {
            for (int i = 0;; ++i) {
                // Round 2, turn 5 is K200005. Names left by earlier rounds stay in the store, so
                // each round needs numbers of its own to avoid collisions.
                const std::wstring name = named("K", round * 100000 + i);
                registerKsp(name, L"image " + name, L"alias " + name);
                addToKeyStorage(name);
                // Turns 0, 3, 6 and so on take their provider away again, so the kill can land in
                // a removal as well, while the other turns leave providers for the checks below.
                if (i % 3 == 0) {
                    removeFromKeyStorage(name);
                    BCryptUnregisterProvider(name.c_str());
                }
            }
        }
        // From 5 to 44 milliseconds: random() % 40 gives 0 to 39.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
        // SIGKILL cannot be caught, so the child gets no chance to tidy up: what the file holds at
        // that moment is what the next run finds.
        kill(child, SIGKILL);
        // Waits until the child is truly gone, its descriptors closed and its locks dropped with
        // them, before the file is examined.
        waitpid(child, nullptr, 0);

        // Checked before the listing, so that the file is judged as the killed run left it,
        // without any call of the store in between.
        ASSERT_EQ(integrity(store), "ok") << "round " << round;
        // Beside it, its lock and at most the new file the next change removes.
        for (const auto &entry : std::filesystem::directory_iterator(folder + "/cng")) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "configuration.db" || name == "configuration.db-lock" ||
                        name == "configuration.db-new")
                << name << " beside the store in round " << round;
        }
        NTSTATUS listed = -1;
        const Names names = registeredNames(&listed);
        ASSERT_EQ(listed, STATUS_SUCCESS) << "round " << round;
        // Every registration is whole: its image, alias, interface and function all present.
        const Names images = column(store, "SELECT image FROM provider ORDER BY id");
        // Sorted by provider id, like the images and functions, so that entry i of each list
        // belongs to the same provider. A provider without its alias would have no row in the join
        // and make the list shorter.
        const Names aliases = column(store, "SELECT a.alias FROM provider p JOIN provider_alias a "
                                            "ON a.provider = p.id ORDER BY p.id");
        // Looks at the function named in the registration itself, not at the provider's place in
        // KEY_STORAGE: that is added by a separate call, and a kill between the two may rightly
        // leave a provider without it.
        const Names functions = column(store, "SELECT f.name FROM provider p JOIN image_function "
                                              "f ON f.provider = p.id ORDER BY p.id");
        // The sizes are asserted before the loop, which indexes the other lists by the number of
        // names.
        ASSERT_EQ(images.size(), names.size());
        ASSERT_EQ(aliases.size(), names.size());
        ASSERT_EQ(functions.size(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(images[i], L"image " + names[i]);
            EXPECT_EQ(aliases[i], L"alias " + names[i]);
        }
    }
}

TEST_F(StoreTest, PathTooLongOnceLinksAreFollowedIsRefusedBeforeAnythingIsMade) {
    // Folders of 200-byte names, 12 deep: 2,412 bytes below the test's folder.
    const auto makeDeep = [](const std::string &top) {
        std::string path = top;
        std::filesystem::create_directory(top);
        for (int i = 0; i < 12; ++i) {
            // Each level adds a slash and 200 bytes, 201 in all, and has its own letter: 'a' for
            // the first, 'l' for the twelfth.
            path += "/" + std::string(200, static_cast<char>('a' + i));
            std::filesystem::create_directory(path);
        }
        return path;
    };
    const std::string deep = makeDeep(folder + "/deep");
    // A long path that the system can open is a store like any other.
    setenv("CNG_STORE", (deep + "/s.db").c_str(), 1);
    EXPECT_EQ(registerKsp(L"A"), STATUS_SUCCESS);
    EXPECT_EQ(registeredNames(), Names{L"A"});
    // Through a link to it, the same depth again below is past what the system names: the given
    // path is short enough, the real one is not.
    std::filesystem::create_symlink(deep, folder + "/short");
    // "/deep" is 5 bytes, so the substring is the chain of twelve folders alone. The given path is
    // then about 2,400 bytes longer than the test's folder, but with the link followed it holds
    // the chain twice: 2 * 2,412 = 4,824 bytes, past Linux's PATH_MAX of 4,096.
    const std::string tooLong = folder + "/short" + deep.substr(folder.size() + 5) + "/s.db";
    // Guards the test's own premise: were the given path too long by itself, the refusal would
    // prove nothing about following links.
    ASSERT_LT(tooLong.size(), static_cast<size_t>(PATH_MAX));
    setenv("CNG_STORE", tooLong.c_str(), 1);
    EXPECT_EQ(registerKsp(L"B"), STATUS_NAME_TOO_LONG);
    // The first folder the call would have had to make below the link's target. Its absence shows
    // that the length was checked before the walk created anything.
    EXPECT_FALSE(std::filesystem::exists(deep + "/" + std::string(200, 'a'))) << "folders made";
    // Too long as given, with no link involved. The listing below must refuse it as well, and not
    // take it for a missing store that reads as empty.
    setenv("CNG_STORE", (folder + "/" + std::string(PATH_MAX, 'c')).c_str(), 1);
    EXPECT_EQ(registerKsp(L"B"), STATUS_NAME_TOO_LONG);
    NTSTATUS listed = 0;
    registeredNames(&listed);
    EXPECT_EQ(listed, STATUS_NAME_TOO_LONG);
}

TEST_F(StoreTest, StoreReplacedBetweenTwoCallsOfOneRunIsTheOneChanged) {
    ASSERT_EQ(registerKsp(L"A"), STATUS_SUCCESS);
    // A copy of the store holding A alone. Gone is then added to the original, so the two files
    // differ by exactly one name.
    const std::string withA = fileBytes(store);
    ASSERT_EQ(registerKsp(L"Gone"), STATUS_SUCCESS);
    // Another store put in place under the same name while the run's connection is open.
    writeFile(store + ".new", withA);
    // Of the mode the tool gives a store, whatever the umask: one the group may write is refused.
    std::filesystem::permissions(store + ".new", std::filesystem::perms(0644));
    // The rename puts another file under the name at once, while a descriptor opened earlier still
    // leads to the old one.
    std::filesystem::rename(store + ".new", store);
    ASSERT_EQ(registerKsp(L"B"), STATUS_SUCCESS);
    // Gone must be absent. Had the change started from the file or pages the run had read before,
    // the result would be A, Gone, B and would undo the replacement.
    EXPECT_EQ(column(store, "SELECT name FROM provider ORDER BY id"), (Names{L"A", L"B"}));
    EXPECT_EQ(registeredNames(), (Names{L"A", L"B"}));
}

TEST_F(StoreTest, NamesCompareAsTheRegistryComparesThem) {
    const std::wstring loneHigh(1, static_cast<wchar_t>(0xD800));
    const std::wstring loneLow(1, static_cast<wchar_t>(0xDC00));
    const std::wstring noncharacter(1, static_cast<wchar_t>(0xFFFF));
    const struct {
        const char *what;
        std::wstring first;
        std::wstring second;
        bool same;
    } pairs[] = {
        {"ASCII in another case", L"Contoso KSP", L"CONTOSO ksp", true},
        {"ASCII, another letter", L"Contoso", L"Contosa", false},
        {"the alphabet's first and last letters", L"Azure Fuzz KSP", L"aZURE FUZZ ksp", true},
        {"e acute", L"Caf\u00e9", L"CAF\u00c9", true},
        {"sharp s, which has no simple uppercase", L"Stra\u00dfe", L"STRASSE", false},
        {"sharp s and capital sharp s", L"\u00df", L"\u1e9e", false},
        {"y diaeresis, whose capital is beyond Latin-1", L"\u00ff", L"\u0178", true},
        {"Greek final sigma", L"\u03bf\u03c2", L"\u039f\u03a3", true},
        {"Greek sigma and final sigma", L"\u03c3", L"\u03c2", true},
        {"Cyrillic", L"\u043a\u043b\u044e\u0447", L"\u041a\u041b\u042e\u0427", true},
        {"fullwidth A and fullwidth a, near the table's end", L"\uff21", L"\uff41", true},
        {"fullwidth A and A, alike only by compatibility", L"\uff21", L"A", false},
        {"a lone surrogate, as itself", L"a" + loneHigh, L"A" + loneHigh, true},
        {"two lone surrogates", loneHigh, loneLow, false},
        {"U+FFFF, as itself", L"x" + noncharacter, L"X" + noncharacter, true},
    };
    int n = 0;
    for (const auto &pair : pairs) {
        // Each pair gets a store of its own, pair0.db, pair1.db and so on, so that a name from one
        // row cannot collide with another's.
        setenv("CNG_STORE", (folder + "/pair" + std::to_string(n++) + ".db").c_str(), 1);
        ASSERT_EQ(registerKsp(pair.first), STATUS_SUCCESS) << pair.what;
        ASSERT_EQ(addKeyStorageFunction(), STATUS_SUCCESS) << pair.what;
        ASSERT_EQ(addToKeyStorage(pair.first), STATUS_SUCCESS) << pair.what;
        // One expectation serves registration and the function's list alike, so both must use the
        // same comparison. For U+00FF and U+0178 both calls collide; for sharp s and "STRASSE"
        // both succeed.
        const NTSTATUS added = pair.same ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
        EXPECT_EQ(registerKsp(pair.second), added) << pair.what;
        EXPECT_EQ(addToKeyStorage(pair.second), added) << pair.what;
        // The name keeps the case it was registered with.
        EXPECT_EQ(registeredNames(),
                  pair.same ? Names{pair.first} : (Names{pair.first, pair.second}))
            << pair.what;
        // Succeeds either way: where the names are the same, the second spelling finds the first
        // one's entry; where they differ, it finds its own, added above.
        EXPECT_EQ(removeFromKeyStorage(pair.second), STATUS_SUCCESS) << pair.what;
        EXPECT_EQ(BCryptUnregisterProvider(pair.second.c_str()), STATUS_SUCCESS) << pair.what;
        // For a matching pair nothing is left. For a differing pair the first name must remain,
        // which shows that the removal did not take the wrong one.
        EXPECT_EQ(registeredNames(), pair.same ? Names{} : Names{pair.first}) << pair.what;
    }
}

TEST_F(StoreTest, FunctionNamesCompareWithoutRegardToCase) {
    ASSERT_EQ(BCryptAddContextFunction(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE,
                                       L"Key_Storage", CRYPT_PRIORITY_BOTTOM),
              STATUS_SUCCESS);
    // KEY_STORAGE is taken for the Key_Storage that exists: success, with no second row, and the
    // stored spelling stays that of the first call.
    EXPECT_EQ(addKeyStorageFunction(), STATUS_SUCCESS);
    EXPECT_EQ(column(store, "SELECT name FROM context_function"), Names{L"Key_Storage"});
    ASSERT_EQ(registerKsp(L"A"), STATUS_SUCCESS);
    EXPECT_EQ(addToKeyStorage(L"A"), STATUS_SUCCESS);
    // Both names are given in another case than the one they were stored in, the function's and
    // the provider's, and both must still be found.
    EXPECT_EQ(BCryptRemoveContextFunctionProvider(
                  CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE, L"KEY_storage", L"a"),
              STATUS_SUCCESS);
}

namespace {

// A provider's name changed in the store file itself, where it is registered and in KEY_STORAGE:
// what no call makes, but a hand or another tool may have.
void renameInFile(const std::string &path, const std::wstring &from, const std::wstring &to) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    for (const char *sql : {"UPDATE provider SET name = ?1 WHERE name = ?2",
                            "UPDATE context_provider SET provider = ?1 WHERE provider = ?2"}) {
        sqlite3_stmt *statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
        // Bound as blobs because names are stored as blobs, and SQLite holds no text equal to a
        // blob. data() is non-null even for an empty string, so that one is bound as a blob of no
        // bytes and not as NULL. SQLITE_STATIC makes no copy: the strings must last until the
        // statement is finalized.
        sqlite3_bind_blob64(statement, 1, to.data(), to.size() * sizeof(WCHAR), SQLITE_STATIC);
        sqlite3_bind_blob64(statement, 2, from.data(), from.size() * sizeof(WCHAR), SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
        // Exactly one row per table: the name has to be registered and in KEY_STORAGE beforehand,
        // or the caller's later checks would run on a store that was not changed.
        EXPECT_EQ(sqlite3_changes(db), 1) << sql;
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
}

// text, times times over: a character beyond U+FFFF is one unit where wchar_t is 32 bits wide and
// a surrogate pair where it is 16.
std::wstring repeated(const std::wstring &text, int times) {
    std::wstring all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

} // namespace

// On Windows each provider, and each function of a context, is a registry key named after it: a
// name no key can have is refused by every call that takes one, before the store is read.
TEST_F(StoreTest, NamesNoRegistryKeyCanHaveAreRefusedAtEveryCall) {
    // The limit is 255 units counted in UTF-16, whatever the width of wchar_t: 127 characters of
    // two units and one of one are 127 * 2 + 1 = 255 and pass, while 128 * 2 = 256 do not, though
    // they may be only 128 wchar_t.
    const struct {
        const char *what;
        std::wstring name;
        bool keyName;
    } rows[] = {
        {"one unit", L"K", true},
        {"255 units", std::wstring(255, L'k'), true},
        {"255 units of a byte beyond ASCII, 510 bytes of UTF-8", std::wstring(255, L'\u00e9'),
         true},
        {"255 units, the last beyond ASCII", std::wstring(254, L'k') + L"\u00ff", true},
        {"a slash, which is no key path's separator", L"Contoso/KSP", true},
        {"empty: the parent key itself", L"", false},
        {"256 units", std::wstring(256, L'k'), false},
        {"256 units of a byte beyond ASCII", std::wstring(256, L'\u00e9'), false},
        {"100,000 units", std::wstring(100000, L'k'), false},
        {"a backslash", L"Contoso\\KSP", false},
        {"a backslash alone", L"\\", false},
        {"a backslash as the 255th unit", std::wstring(254, L'k') + L"\\", false},
        {"127 characters beyond U+FFFF and one unit: 255 UTF-16 units",
         repeated(L"\U0001F600", 127) + L"k", true},
        {"128 characters beyond U+FFFF: 256 UTF-16 units", repeated(L"\U0001F600", 128), false},
    };
    int n = 0;
    for (const auto &row : rows) {
        const std::string path = folder + "/names" + std::to_string(n++) + ".db";
        setenv("CNG_STORE", path.c_str(), 1);
        const NTSTATUS wanted = row.keyName ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        const LPCWSTR name = row.name.c_str();
        // Makes the store and the function first, so that a valid name can be added below and an
        // invalid one is refused for itself, not with STATUS_NOT_FOUND for a missing function.
        ASSERT_EQ(addKeyStorageFunction(), STATUS_SUCCESS) << row.what;
        // The whole file as it stands before the name is used; compared below for the refused
        // names.
        const std::string made = fileBytes(path);
        // A provider's name, at each call -register and -unregister make.
        EXPECT_EQ(registerKsp(row.name), wanted) << row.what;
        EXPECT_EQ(addToKeyStorage(row.name), wanted) << row.what;
        EXPECT_EQ(registeredNames(), row.keyName ? Names{row.name} : Names{}) << row.what;
        EXPECT_EQ(removeFromKeyStorage(row.name), wanted) << row.what;
        EXPECT_EQ(BCryptUnregisterProvider(name), wanted) << row.what;
        // A function's name.
        EXPECT_EQ(BCryptAddContextFunction(CRYPT_LOCAL, nullptr, NCRYPT_KEY_STORAGE_INTERFACE, name,
                                           CRYPT_PRIORITY_BOTTOM),
                  wanted)
            << row.what;
        // For a valid name the call just above has created the function, so A can be added to it
        // and then removed. The order of the three calls matters.
        EXPECT_EQ(BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr,
                                                   NCRYPT_KEY_STORAGE_INTERFACE, name, L"A",
                                                   CRYPT_PRIORITY_BOTTOM),
                  wanted)
            << row.what;
        EXPECT_EQ(BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr,
                                                      NCRYPT_KEY_STORAGE_INTERFACE, name, L"A"),
                  wanted)
            << row.what;
        // A valid name has changed the store by now, so the comparison with the earlier bytes
        // applies to refused names only.
        if (row.keyName) {
            continue;
        }
        EXPECT_EQ(fileBytes(path), made) << row.what << ": a refused call changed the store";
        // A store that holds such a name lists it as it is; no change can reach it.
        ASSERT_EQ(registerKsp(L"placeholder"), STATUS_SUCCESS) << row.what;
        ASSERT_EQ(addToKeyStorage(L"placeholder"), STATUS_SUCCESS) << row.what;
        // The name cannot be put there by a call, so a valid one is registered, added and then
        // renamed in both tables.
        renameInFile(path, L"placeholder", row.name);
        const std::string held = fileBytes(path);
        EXPECT_EQ(registeredNames(), Names{row.name}) << row.what;
        // The name is in the file, yet the answer is not success or STATUS_NOT_FOUND: the argument
        // is checked before anything is looked up.
        EXPECT_EQ(removeFromKeyStorage(row.name), STATUS_INVALID_PARAMETER) << row.what;
        EXPECT_EQ(BCryptUnregisterProvider(name), STATUS_INVALID_PARAMETER) << row.what;
        EXPECT_EQ(keyStorageProviders(path), Names{row.name}) << row.what;
        EXPECT_EQ(fileBytes(path), held) << row.what << ": a refused call changed the store";
    }
}

// A call on a store of ours leaves SQLite's memory bounded for the next: a later call of the same
// run, on a small store whose schema takes far more than its size to parse, is answered
// STATUS_NO_MEMORY rather than parsing it whole (and STATUS_FILE_CORRUPT_ERROR).
TEST_F(StoreTest, ASchemaThatTakesFarMoreThanItsSizeMeetsTheMemoryBound) {
    ASSERT_EQ(registerKsp(L"A"), STATUS_SUCCESS);
    NTSTATUS listed = 0;
    EXPECT_EQ(registeredNames(&listed), Names{L"A"});
    // A default of 450,000 terms: under a megabyte in the file, far more than the limit to parse.
    std::string terms = "1";
    // 1 byte and then 449,999 times 2 bytes make 899,999, which leaves room below the 1,048,576
    // asserted later.
    for (int i = 1; i < 450000; ++i) {
        terms += ",1";
    }
    // writable_schema lets the UPDATE change the stored text of the CREATE TABLE statement itself.
    // The extra column's default carries the long list, which has to be parsed whenever the schema
    // is read.
    const std::string edit = "PRAGMA writable_schema = 1; UPDATE sqlite_schema SET sql = "
                             "replace(sql, 'image BLOB NOT NULL', 'image BLOB NOT NULL, extra "
                             "DEFAULT (1 IN (" +
                             terms + "))') WHERE name = 'provider'";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, edit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // Makes sure that the answer below comes from the memory the schema needs and not from a
    // refusal of a large file.
    ASSERT_LT(std::filesystem::file_size(store), 1u << 20);
    registeredNames(&listed);
    EXPECT_EQ(listed, STATUS_NO_MEMORY);
    // A change reads the schema as well and must meet the same bound, with the same answer as the
    // listing.
    EXPECT_EQ(registerKsp(L"B"), STATUS_NO_MEMORY);
}

TEST_F(StoreTest, AFailedAllocationIsAnsweredNoMemoryAndLeavesTheStoreWhole) {
    ASSERT_EQ(registerKsp(L"Old"), STATUS_SUCCESS);
    const std::wstring name = L"New KSP";
    const std::wstring image = L"new.dll";
    const std::wstring alias = L"New";
    // Built before any allocation may fail: only the store's own may.
    PWSTR aliases[] = {const_cast<PWSTR>(alias.c_str())};
    PWSTR functions[] = {const_cast<PWSTR>(keyStorage.c_str())};
    CRYPT_INTERFACE_REG interface = {NCRYPT_KEY_STORAGE_INTERFACE, CRYPT_LOCAL, 1, functions};
    PCRYPT_INTERFACE_REG interfaces[] = {&interface};
    CRYPT_IMAGE_REG imageRegistration = {const_cast<PWSTR>(image.c_str()), 1, interfaces};
    CRYPT_PROVIDER_REG registration = {1, aliases, &imageRegistration, nullptr};
    int failedCalls = 0;
    // Each turn lets one more allocation succeed: with 0 the first one fails, with 1 the second,
    // and so on, so the failure visits each allocation of the registration in turn. The loop ends
    // with the first registration that gets through.
    for (long left = 0;; ++left) {
        allocationsLeft = left;
        // Called directly, not through registerKsp, whose strings would use up allocations of
        // their own. The listing that follows runs on what the registration left of the count,
        // often none.
        const NTSTATUS registered = BCryptRegisterProvider(name.c_str(), 0, &registration);
        ULONG bytes = 0;
        PCRYPT_PROVIDERS listed = nullptr;
        const NTSTATUS enumerated = BCryptEnumRegisteredProviders(&bytes, &listed);
        // The limit is lifted before the assertions, since the test framework and registeredNames
        // allocate too. Getting here at all shows that no std::bad_alloc came out of either call.
        allocationsLeft = -1;
        ASSERT_TRUE(registered == STATUS_SUCCESS || registered == STATUS_NO_MEMORY)
            << "registration with " << left << " allocations: " << std::hex << registered;
        ASSERT_TRUE(enumerated == STATUS_SUCCESS || enumerated == STATUS_NO_MEMORY)
            << "listing with " << left << " allocations: " << std::hex << enumerated;
        BCryptFreeBuffer(listed);
        // Listed again without a limit: after a failed registration only Old may be there, with no
        // part of the new provider.
        EXPECT_EQ(registeredNames(),
                  registered == STATUS_SUCCESS ? (Names{L"Old", name}) : Names{L"Old"})
            << left << " allocations";
        if (registered == STATUS_SUCCESS) {
            // A further turn would register the same name again and collide, which the assertion
            // above does not accept.
            break;
        }
        ++failedCalls;
    }
    // Shows that the count really reached the store's allocations; if the first turn had
    // succeeded, no failure would have been tested.
    EXPECT_GT(failedCalls, 0) << "no allocation of the store's failed";
}
