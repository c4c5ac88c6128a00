// Provider registrations: name, aliases, and the user-mode image with its interfaces and functions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/cng.h"
#include "store/database.h"
#include "store/statement.h"
#include "store/status.h"
#include "store/wide_blob.h"

namespace {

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

NTSTATUS insertProvider(sqlite3 *db, LPCWSTR name, LPCWSTR image, sqlite3_int64 *id) {
    sqlite3_stmt *statement = nullptr;
    NTSTATUS status = prepare(db, "INSERT INTO provider (name, image) VALUES (?1, ?2)", &statement);
    if (status < 0) {
        return status;
    }
    const int rc = bindWide(statement, 1, name) | bindWide(statement, 2, image);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return statusFromSqlite(db, rc);
    }
    const int stepped = sqlite3_step(statement);
    sqlite3_finalize(statement);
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
    const NTSTATUS status = prepare(db, sql, &statement);
    if (status < 0) {
        return status;
    }
    int index = 0;
    int rc = SQLITE_OK;
    for (sqlite3_int64 number : numbers) {
        rc |= sqlite3_bind_int64(statement, ++index, number);
    }
    if (text != nullptr) {
        rc |= bindWide(statement, ++index, text);
    }
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return statusFromSqlite(db, rc);
    }
    return runToEnd(db, statement);
}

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
    sqlite3_stmt *statement = nullptr;
    NTSTATUS status = prepare(db, "SELECT id FROM provider WHERE name = ?1", &statement);
    if (status < 0) {
        return status;
    }
    bindWide(statement, 1, name);
    sqlite3_int64 id = 0;
    bool found = false;
    status = readInteger(db, statement, &id, &found);
    if (status < 0 || !found) {
        return status < 0 ? status : STATUS_NOT_FOUND;
    }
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
        sqlite3_bind_int64(statement, 1, id);
        status = runToEnd(db, statement);
        if (status < 0) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// How many names there are and how many code units they hold, to size the block at once.
NTSTATUS measureNames(sqlite3 *db, sqlite3_int64 *count, sqlite3_int64 *units) {
    sqlite3_stmt *statement = nullptr;
    const NTSTATUS status =
        prepare(db, "SELECT count(*), coalesce(sum(length(name)), 0) FROM provider", &statement);
    if (status < 0) {
        return status;
    }
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        *count = sqlite3_column_int64(statement, 0);
        *units = sqlite3_column_int64(statement, 1) / static_cast<sqlite3_int64>(sizeof(WCHAR));
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_ROW ? STATUS_SUCCESS : statusFromSqlite(db, rc);
}

// One block the caller hands back whole: the record, its pointer array, then the texts, each
// name copied from SQLite's row straight into its place. Both reads are in one transaction, so
// the second finds what the first measured.
NTSTATUS readNames(sqlite3 *db, ULONG *size, PCRYPT_PROVIDERS *block) {
    sqlite3_int64 count = 0;
    sqlite3_int64 units = 0;
    NTSTATUS status = measureNames(db, &count, &units);
    if (status < 0) {
        return status;
    }
    const std::uint64_t head =
        sizeof(CRYPT_PROVIDERS) + static_cast<std::uint64_t>(count) * sizeof(PWSTR);
    const std::uint64_t total = head + static_cast<std::uint64_t>(units + count) * sizeof(WCHAR);
    if (total > UINT32_MAX) {
        return STATUS_NO_MEMORY;
    }
    char *bytes = static_cast<char *>(std::malloc(total));
    if (bytes == nullptr) {
        return STATUS_NO_MEMORY;
    }
    PCRYPT_PROVIDERS providers = reinterpret_cast<PCRYPT_PROVIDERS>(bytes);
    providers->cProviders = 0;
    providers->rgpszProviders = reinterpret_cast<PWSTR *>(bytes + sizeof(CRYPT_PROVIDERS));
    WCHAR *text = reinterpret_cast<WCHAR *>(bytes + head);
    const WCHAR *const end = text + units + count;

    sqlite3_stmt *statement = nullptr;
    status = prepare(db, "SELECT name FROM provider ORDER BY id", &statement);
    int rc = SQLITE_DONE;
    while (status >= 0 && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const void *name = sqlite3_column_blob(statement, 0);
        const size_t nameUnits =
            static_cast<size_t>(sqlite3_column_bytes(statement, 0)) / sizeof(WCHAR);
        if (providers->cProviders == count || nameUnits + 1 > static_cast<size_t>(end - text)) {
            status = STATUS_FILE_CORRUPT_ERROR;
            break;
        }
        if (nameUnits > 0) {
            std::memcpy(text, name, nameUnits * sizeof(WCHAR));
        }
        text[nameUnits] = L'\0';
        providers->rgpszProviders[providers->cProviders++] = text;
        text += nameUnits + 1;
    }
    sqlite3_finalize(statement);
    if (status >= 0 && rc != SQLITE_DONE) {
        status = statusFromSqlite(db, rc);
    }
    if (status < 0) {
        std::free(bytes);
        return status;
    }
    *size = static_cast<ULONG>(total);
    *block = providers;
    return STATUS_SUCCESS;
}

// What a store that does not exist yet lists: no names.
NTSTATUS emptyBlock(ULONG *size, PCRYPT_PROVIDERS *block) {
    *block = static_cast<PCRYPT_PROVIDERS>(std::malloc(sizeof(CRYPT_PROVIDERS)));
    if (*block == nullptr) {
        return STATUS_NO_MEMORY;
    }
    (*block)->cProviders = 0;
    (*block)->rgpszProviders = reinterpret_cast<PWSTR *>(*block + 1);
    *size = sizeof(CRYPT_PROVIDERS);
    return STATUS_SUCCESS;
}

} // namespace

extern "C" NTSTATUS WINAPI BCryptRegisterProvider(LPCWSTR pszProvider, ULONG dwFlags,
                                                  PCRYPT_PROVIDER_REG pReg) {
    if (!isName(pszProvider) || !supportedRegistration(dwFlags, pReg)) {
        return STATUS_INVALID_PARAMETER;
    }
    return changeStore(true,
                       [&](sqlite3 *db) { return insertRegistration(db, pszProvider, pReg); });
}

extern "C" NTSTATUS WINAPI BCryptUnregisterProvider(LPCWSTR pszProvider) {
    if (!isName(pszProvider)) {
        return STATUS_INVALID_PARAMETER;
    }
    return changeStore(false, [&](sqlite3 *db) { return deleteRegistration(db, pszProvider); });
}

extern "C" NTSTATUS WINAPI BCryptEnumRegisteredProviders(ULONG *pcbBuffer,
                                                         PCRYPT_PROVIDERS *ppBuffer) {
    // Only the allocating form: a caller-supplied buffer is not supported.
    if (pcbBuffer == nullptr || ppBuffer == nullptr || *ppBuffer != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    sqlite3 *db = nullptr;
    NTSTATUS status = openStoreForRead(&db);
    if (status < 0) {
        return status;
    }
    if (db == nullptr) {
        return emptyBlock(pcbBuffer, ppBuffer);
    }
    status = beginChecked(db, false);
    PCRYPT_PROVIDERS block = nullptr;
    if (status >= 0) {
        status = readNames(db, pcbBuffer, &block);
    }
    status = finish(db, status);
    if (status < 0) {
        std::free(block);
        return status;
    }
    *ppBuffer = block;
    return status;
}

extern "C" void WINAPI BCryptFreeBuffer(PVOID pvBuffer) {
    std::free(pvBuffer);
}
