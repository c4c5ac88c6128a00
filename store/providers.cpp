// Provider registrations: name, aliases, and the user-mode image with its interfaces and functions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/cng.h"
#include "store/registry_names.h"
#include "store/statement.h"
#include "store/status.h"
#include "store/transaction.h"
#include "store/wide_blob.h"

namespace store {

namespace {

// A count of zero passes whatever the array pointer is; otherwise the array and each text in it
// must be there, as the inserts read them without a further test.
bool textsPresent(ULONG count, PWSTR *texts) {
    if (count == 0) {
        return true;
    }
    if (texts == nullptr) {
        return false;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (texts[i] == nullptr) {
            return false;
        }
    }
    return true;
}

// Only what this store keeps: a user-mode image, no kernel-mode one, no flags.
bool supportedRegistration(ULONG dwFlags, const CRYPT_PROVIDER_REG *pReg) {
    if (dwFlags != 0 || pReg == nullptr || pReg->pKM != nullptr || pReg->pUM == nullptr) {
        return false;
    }
    const CRYPT_IMAGE_REG *image = pReg->pUM;
    if (!textsPresent(pReg->cAliases, pReg->rgpszAliases) || image->pszImage == nullptr) {
        return false;
    }
    if (image->cInterfaces > 0 && image->rgpInterfaces == nullptr) {
        return false;
    }
    for (ULONG i = 0; i < image->cInterfaces; ++i) {
        const CRYPT_INTERFACE_REG *entry = image->rgpInterfaces[i];
        if (entry == nullptr || !textsPresent(entry->cFunctions, entry->rgpszFunctions)) {
            return false;
        }
    }
    return true;
}

// Looks the name up before inserting, so that a duplicate is answered without a write. On success
// id is the new row's, which the alias, interface and function rows then carry.
NTSTATUS insertProvider(sqlite3 *db, LPCWSTR name, LPCWSTR image, sqlite3_int64 *id) {
    bool found = false;
    NTSTATUS status = findProvider(db, name, id, &found);
    if (status < 0 || found) {
        return status < 0 ? status : STATUS_OBJECT_NAME_COLLISION;
    }
    sqlite3_stmt *statement = nullptr;
    status = prepare(db, "INSERT INTO provider (name, image) VALUES (?1, ?2)", &statement);
    if (status < 0) {
        return status;
    }
    status = boundOrFinalized(
        db, &statement, firstError(bindWide(statement, 1, name), bindWide(statement, 2, image)));
    if (status < 0) {
        return status;
    }
    const int stepped = sqlite3_step(statement);
    sqlite3_finalize(statement);
    // The low byte is the primary result code, so the test also holds where extended codes are on:
    // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xFF is 19, SQLITE_CONSTRAINT. A row refused
    // this way gets the same answer as a name the lookup found.
    if ((stepped & 0xFF) == SQLITE_CONSTRAINT) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    *id = sqlite3_last_insert_rowid(db);
    return stepped == SQLITE_DONE ? STATUS_SUCCESS : statusFromSqlite(db, stepped);
}

// Runs one INSERT with the numbers bound to ?1..?n and, when given, the text to ?n+1.
NTSTATUS insertRow(sqlite3 *db, const char *sql, std::initializer_list<sqlite3_int64> numbers,
                   LPCWSTR text) {
    sqlite3_stmt *statement = nullptr;
    NTSTATUS status = prepare(db, sql, &statement);
    if (status < 0) {
        return status;
    }
    // SQLite numbers parameters from 1, hence the increment before each use: {id, a} take 1 and 2,
    // and the alias text takes 3.
    int index = 0;
    int rc = SQLITE_OK;
    for (sqlite3_int64 number : numbers) {
        rc = firstError(rc, sqlite3_bind_int64(statement, ++index, number));
    }
    if (text != nullptr) {
        rc = firstError(rc, bindWide(statement, ++index, text));
    }
    status = boundOrFinalized(db, &statement, rc);
    return status < 0 ? status : runToEnd(db, statement);
}

// Needs a pReg that supportedRegistration accepted, since its pointers are followed unchecked. The
// provider row goes first because the other rows need its id. Each loop tests status, so the first
// failure ends them all and is returned; rows already inserted are not taken out here. Positions
// keep the caller's order: two interfaces with two and one functions store function rows (0,0),
// (0,1) and (1,0).
NTSTATUS insertRegistration(sqlite3 *db, LPCWSTR name, const CRYPT_PROVIDER_REG *pReg) {
    const CRYPT_IMAGE_REG *image = pReg->pUM;
    sqlite3_int64 id = 0;
    NTSTATUS status = insertProvider(db, name, image->pszImage, &id);
    for (ULONG a = 0; status >= 0 && a < pReg->cAliases; ++a) {
        status =
            insertRow(db, "INSERT INTO provider_alias (provider, position, alias) VALUES (?, ?, ?)",
                      {id, a}, pReg->rgpszAliases[a]);
    }
    for (ULONG i = 0; status >= 0 && i < image->cInterfaces; ++i) {
        const CRYPT_INTERFACE_REG *entry = image->rgpInterfaces[i];
        status = insertRow(db,
                           "INSERT INTO image_interface (provider, position, interface, flags) "
                           "VALUES (?, ?, ?, ?)",
                           {id, i, entry->dwInterface, entry->dwFlags}, nullptr);
        for (ULONG f = 0; status >= 0 && f < entry->cFunctions; ++f) {
            status = insertRow(db,
                               "INSERT INTO image_function "
                               "(provider, interface_position, position, name) VALUES (?, ?, ?, ?)",
                               {id, i, f}, entry->rgpszFunctions[f]);
        }
    }
    return status;
}

NTSTATUS deleteRegistration(sqlite3 *db, LPCWSTR name) {
    sqlite3_int64 id = 0;
    bool found = false;
    NTSTATUS status = findProvider(db, name, &id, &found);
    sqlite3_stmt *statement = nullptr;
    if (status < 0 || !found) {
        return status < 0 ? status : STATUS_NOT_FOUND;
    }
    // Rows that carry the provider's id go before the provider row, and functions before the
    // interfaces they belong to, so that no step leaves a row whose parent is already gone.
    const char *const deletes[] = {
        "DELETE FROM provider_alias WHERE provider = ?1",
        "DELETE FROM image_function WHERE provider = ?1",
        "DELETE FROM image_interface WHERE provider = ?1",
        "DELETE FROM provider WHERE id = ?1",
    };
    for (const char *sql : deletes) {
        status = prepare(db, sql, &statement);
        if (status < 0) {
            return status;
        }
        status = boundOrFinalized(db, &statement, sqlite3_bind_int64(statement, 1, id));
        if (status >= 0) {
            status = runToEnd(db, statement);
        }
        if (status < 0) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Grows the block to hold at least need bytes, doubling it so that a list of many names is
// copied a few times only.
bool reserve(char **bytes, size_t *capacity, size_t need) {
    if (need <= *capacity) {
        return true;
    }
    // From 4096, a need of 5000 gives 8192 and a need of 10000 gives 10000. A capacity of 0 works
    // too: the need itself is then taken.
    const size_t grown = need > *capacity * 2 ? need : *capacity * 2;
    char *moved = static_cast<char *>(std::realloc(*bytes, grown));
    // A failed realloc leaves the old block valid and *bytes still pointing to it, so the caller
    // must still free it. After a success, pointers into the old block are stale.
    if (moved == nullptr) {
        return false;
    }
    *bytes = moved;
    *capacity = grown;
    return true;
}

// One block the caller hands back whole: the record, the texts, then their pointer array. Each
// name is copied from SQLite's row straight into its place, in one pass over the names.
NTSTATUS readNames(sqlite3 *db, ULONG *size, PCRYPT_PROVIDERS *block) {
    sqlite3_stmt *statement = nullptr;
    NTSTATUS status = prepare(db, "SELECT name FROM provider ORDER BY id", &statement);
    if (status < 0) {
        return status;
    }
    size_t capacity = 4096;
    // Texts start right after the record, whose fields are filled in last, once the block no
    // longer moves.
    size_t used = sizeof(CRYPT_PROVIDERS);
    char *bytes = static_cast<char *>(std::malloc(capacity));
    // Offsets, not pointers: the block may move while it grows, and it is never over 4 GiB. Kept
    // in memory of malloc's too, which fails with a null, not an exception.
    char *starts = nullptr;
    size_t startsCapacity = 0;
    size_t count = 0;
    // Stays SQLITE_DONE when the first malloc failed and no step was run; the null block is then
    // what reports the failure.
    int rc = SQLITE_DONE;
    while (bytes != nullptr && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const void *name = sqlite3_column_blob(statement, 0);
        const size_t nameBytes = static_cast<size_t>(sqlite3_column_bytes(statement, 0));
        // Counts whole characters only: an odd byte at the end of the stored value is dropped.
        const size_t units = nameBytes / sizeof(WCHAR);
        // The limit is tested before growing because offsets are kept in 32 bits. A break here
        // leaves rc at SQLITE_ROW, which does not replace the status already set.
        if (used + (units + 1) * sizeof(WCHAR) > UINT32_MAX ||
            !reserve(&bytes, &capacity, used + (units + 1) * sizeof(WCHAR)) ||
            !reserve(&starts, &startsCapacity, (count + 1) * sizeof(std::uint32_t))) {
            status = STATUS_NO_MEMORY;
            break;
        }
        // Taken only after reserve, which may have moved the block.
        WCHAR *text = reinterpret_cast<WCHAR *>(bytes + used);
        // SQLite gives a null pointer for an empty blob, and memcpy must not be given one even for
        // zero bytes.
        if (units > 0) {
            std::memcpy(text, name, units * sizeof(WCHAR));
        }
        text[units] = L'\0';
        const auto start = static_cast<std::uint32_t>(used);
        std::memcpy(starts + count++ * sizeof start, &start, sizeof start);
        used += (units + 1) * sizeof(WCHAR);
    }
    sqlite3_finalize(statement);
    if (bytes == nullptr) {
        status = STATUS_NO_MEMORY;
    } else if (status >= 0 && rc != SQLITE_DONE) {
        status = statusFromSqlite(db, rc);
    }
    // Rounds up to where a pointer may stand. With 8-byte pointers, 2-byte characters and a
    // 16-byte record, one name of four characters ends at 16 + 10 = 26, so the array starts at 32
    // and the total is 40.
    const size_t pointersAt = (used + alignof(PWSTR) - 1) / alignof(PWSTR) * alignof(PWSTR);
    const std::uint64_t total = pointersAt + count * sizeof(PWSTR);
    // The size goes back to the caller as a ULONG, so the pointer array must fit under the same
    // limit as the texts.
    if (status >= 0 && total > UINT32_MAX) {
        status = STATUS_NO_MEMORY;
    }
    if (status >= 0 && !reserve(&bytes, &capacity, total)) {
        status = STATUS_NO_MEMORY;
    }
    // One exit for each failure after the statement was prepared: either pointer may be null,
    // which free accepts, and the caller's size and block are left as they were.
    if (status < 0) {
        std::free(bytes);
        std::free(starts);
        return status;
    }
    PCRYPT_PROVIDERS providers = reinterpret_cast<PCRYPT_PROVIDERS>(bytes);
    providers->cProviders = static_cast<ULONG>(count);
    providers->rgpszProviders = reinterpret_cast<PWSTR *>(bytes + pointersAt);
    // Offsets become addresses only now, after the last reserve; an address taken earlier could
    // point into a block that realloc had given up.
    for (size_t i = 0; i < count; ++i) {
        std::uint32_t start = 0;
        std::memcpy(&start, starts + i * sizeof start, sizeof start);
        providers->rgpszProviders[i] = reinterpret_cast<WCHAR *>(bytes + start);
    }
    std::free(starts);
    *size = static_cast<ULONG>(total);
    *block = providers;
    return STATUS_SUCCESS;
}

// What a store that does not exist yet lists: no names.
NTSTATUS emptyBlock(ULONG *size, PCRYPT_PROVIDERS *block) {
    *block = static_cast<PCRYPT_PROVIDERS>(std::malloc(sizeof(CRYPT_PROVIDERS)));
    // The array pointer set below is just past the record: not null, but with a count of 0 there
    // is nothing there to read.
    if (*block == nullptr) {
        return STATUS_NO_MEMORY;
    }
    (*block)->cProviders = 0;
    (*block)->rgpszProviders = reinterpret_cast<PWSTR *>(*block + 1);
    *size = sizeof(CRYPT_PROVIDERS);
    return STATUS_SUCCESS;
}

} // namespace

} // namespace store

// Arguments are checked before the store is touched, and insertRegistration relies on that check.
// The provider and its aliases, interfaces and functions are inserted within one changeStore call.
extern "C" NTSTATUS WINAPI BCryptRegisterProvider(LPCWSTR pszProvider, ULONG dwFlags,
                                                  PCRYPT_PROVIDER_REG pReg) {
    if (!store::isKeyName(pszProvider) || !store::supportedRegistration(dwFlags, pReg)) {
        return STATUS_INVALID_PARAMETER;
    }
    return store::answered([&] {
        return store::changeStore(
            true, [&](sqlite3 *db) { return store::insertRegistration(db, pszProvider, pReg); });
    });
}

// A well-formed name that is not registered gets STATUS_NOT_FOUND from deleteRegistration.
extern "C" NTSTATUS WINAPI BCryptUnregisterProvider(LPCWSTR pszProvider) {
    if (!store::isKeyName(pszProvider)) {
        return STATUS_INVALID_PARAMETER;
    }
    return store::answered([&] {
        return store::changeStore(
            false, [&](sqlite3 *db) { return store::deleteRegistration(db, pszProvider); });
    });
}

extern "C" NTSTATUS WINAPI BCryptEnumRegisteredProviders(ULONG *pcbBuffer,
                                                         PCRYPT_PROVIDERS *ppBuffer) {
    // Only the allocating form: a caller-supplied buffer is not supported.
    if (pcbBuffer == nullptr || ppBuffer == nullptr || *ppBuffer != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    sqlite3 *db = nullptr;
    NTSTATUS status = store::readStore(&db);
    // Success with a null db means there is no store to read, which is an empty list and not an
    // error.
    if (status >= 0 && db == nullptr) {
        return store::emptyBlock(pcbBuffer, ppBuffer);
    }
    // Kept apart from *ppBuffer so that the caller's pointer is set only once the whole list has
    // been built.
    PCRYPT_PROVIDERS block = nullptr;
    if (status >= 0) {
        status = store::readNames(db, pcbBuffer, &block);
    }
    // The block holds copies of the names, so it outlives the connection. After a failed readStore
    // db may still be null, which sqlite3_close accepts.
    sqlite3_close(db);
    if (status >= 0) {
        *ppBuffer = block;
    }
    return status;
}

// Record, texts and pointer array share one malloc block, so a single free releases a whole list,
// the empty one included; null is accepted.
extern "C" void WINAPI BCryptFreeBuffer(PVOID pvBuffer) {
    std::free(pvBuffer);
}
