// Functions of the local configuration and the ordered providers of each.
#include "platform/cng.h"
#include "store/registry_names.h"
#include "store/statement.h"
#include "store/status.h"
#include "store/transaction.h"
#include "store/wide_blob.h"

namespace store {

namespace {

// Only the local table's default context is kept.
bool supportedFunction(ULONG dwTable, LPCWSTR pszContext, LPCWSTR pszFunction) {
    return dwTable == CRYPT_LOCAL && pszContext == nullptr && isKeyName(pszFunction);
}

// Prepares a statement about one function of the local table: ?1 the table, ?2 the interface, ?3
// the function's name.
NTSTATUS prepareForName(sqlite3 *db, const char *sql, ULONG dwInterface, LPCWSTR pszFunction,
                        sqlite3_stmt **statement) {
    NTSTATUS status = prepare(db, sql, statement);
    if (status < 0) {
        return status;
    }
    // The table is bound as a constant because supportedFunction has already refused every other
    // one. All three binds run even if one fails, and their codes are folded into one rc for
    // boundOrFinalized to judge.
    const int rc = firstError(sqlite3_bind_int64(*statement, 1, CRYPT_LOCAL),
                              firstError(sqlite3_bind_int64(*statement, 2, dwInterface),
                                         bindWide(*statement, 3, pszFunction)));
    return boundOrFinalized(db, statement, rc);
}

// The function whose name is the same as pszFunction's, as the registry compares them.
NTSTATUS findFunction(sqlite3 *db, ULONG dwInterface, LPCWSTR pszFunction, sqlite3_int64 *id) {
    sqlite3_stmt *statement = nullptr;
    NTSTATUS status = prepareForName(db,
                                     "SELECT id FROM context_function WHERE config_table = ?1 "
                                     "AND interface = ?2 AND same_name(name, ?3) LIMIT 1",
                                     dwInterface, pszFunction, &statement);
    if (status < 0) {
        return status;
    }
    bool found = false;
    status = readInteger(db, statement, id, &found);
    // A lookup that ran but matched no row is turned into STATUS_NOT_FOUND here, so callers may
    // use *id whenever the status is not negative.
    return status < 0 || found ? status : STATUS_NOT_FOUND;
}

// Prepares a statement about one function's providers: ?1 the function, ?2 a provider, ?3 a
// number.
NTSTATUS prepareForFunction(sqlite3 *db, const char *sql, sqlite3_int64 function, LPCWSTR provider,
                            sqlite3_int64 number, sqlite3_stmt **statement) {
    NTSTATUS status = prepare(db, sql, statement);
    if (status < 0) {
        return status;
    }
    // Each of them only where the statement asks for it.
    int rc = sqlite3_bind_int64(*statement, 1, function);
    // SQLite's parameter count is the highest index used, not how many appear: a statement with
    // only ?1 and ?3 counts 3, one with ?1 and ?2 counts 2. Binding ?3 to the latter would fail
    // with SQLITE_RANGE.
    if (sqlite3_bind_parameter_count(*statement) >= 3) {
        rc = firstError(rc, sqlite3_bind_int64(*statement, 3, number));
    }
    // Callers pass a null provider for statements that have no ?2. Where ?3 is used without ?2, as
    // in makeRoom, index 2 stays unbound and nothing reads it.
    if (provider != nullptr) {
        rc = firstError(rc, bindWide(*statement, 2, provider));
    }
    return boundOrFinalized(db, statement, rc);
}

// For statements run for their effect; a caller that needs the number of rows touched asks
// sqlite3_changes afterwards, as removeProvider does.
NTSTATUS runForFunction(sqlite3 *db, const char *sql, sqlite3_int64 function, LPCWSTR provider,
                        sqlite3_int64 number) {
    sqlite3_stmt *statement = nullptr;
    const NTSTATUS status = prepareForFunction(db, sql, function, provider, number, &statement);
    return status < 0 ? status : runToEnd(db, statement);
}

// For statements that yield one integer. *found tells an empty result from a failure, which comes
// back as the status.
NTSTATUS readForFunction(sqlite3 *db, const char *sql, sqlite3_int64 function, LPCWSTR provider,
                         sqlite3_int64 number, sqlite3_int64 *value, bool *found) {
    sqlite3_stmt *statement = nullptr;
    const NTSTATUS status = prepareForFunction(db, sql, function, provider, number, &statement);
    return status < 0 ? status : readInteger(db, statement, value, found);
}

// The sort key for a provider entering at dwPosition: an index from the top, the end past the last.
NTSTATUS makeRoom(sqlite3 *db, sqlite3_int64 function, ULONG dwPosition, sqlite3_int64 *key) {
    bool found = false;
    NTSTATUS status = STATUS_SUCCESS;
    // The bottom position skips the lookup, leaving found false, and so goes straight to the
    // append below.
    if (dwPosition != CRYPT_PRIORITY_BOTTOM) {
        // dwPosition is used as an offset into the sorted rows, not as a stored key, because
        // removals leave gaps. With keys 0, 2, 3, position 1 finds key 2; position 5 finds no row
        // and falls through to the append.
        status = readForFunction(db,
                                 "SELECT position FROM context_provider WHERE function = ?1 "
                                 "ORDER BY position LIMIT 1 OFFSET ?3",
                                 function, nullptr, dwPosition, key, &found);
    }
    if (status < 0) {
        return status;
    }
    if (found) {
        // Here ?3 carries the key just found, not the offset. With keys 0, 2, 3 and key 2 found,
        // the rows become 0, 3, 4 and the new provider takes 2, ahead of the one that held it.
        return runForFunction(db,
                              "UPDATE context_provider SET position = position + 1 "
                              "WHERE function = ?1 AND position >= ?3",
                              function, nullptr, *key);
    }
    // An aggregate without GROUP BY returns a row even over no providers, so found needs no check;
    // COALESCE then makes the first key 0. With keys 0, 2, 3 the result is 4.
    return readForFunction(db,
                           "SELECT COALESCE(MAX(position) + 1, 0) FROM context_provider "
                           "WHERE function = ?1",
                           function, nullptr, 0, key, &found);
}

NTSTATUS addProvider(sqlite3 *db, ULONG dwInterface, LPCWSTR pszFunction, LPCWSTR pszProvider,
                     ULONG dwPosition) {
    sqlite3_int64 function = 0;
    NTSTATUS status = findFunction(db, dwInterface, pszFunction, &function);
    if (status < 0) {
        return status;
    }
    sqlite3_int64 ignored = 0;
    bool present = false;
    // Looked up before makeRoom, so a provider already listed is reported as a collision without
    // any positions having been shifted for it.
    status = readForFunction(
        db, "SELECT 1 FROM context_provider WHERE function = ?1 AND same_name(provider, ?2)",
        function, pszProvider, 0, &ignored, &present);
    if (status < 0 || present) {
        return status < 0 ? status : STATUS_OBJECT_NAME_COLLISION;
    }
    sqlite3_int64 key = 0;
    status = makeRoom(db, function, dwPosition, &key);
    if (status < 0) {
        return status;
    }
    // The key from makeRoom is free only within this same change: the shift and this insert belong
    // together.
    return runForFunction(db,
                          "INSERT INTO context_provider (function, provider, position) "
                          "VALUES (?1, ?2, ?3)",
                          function, pszProvider, key);
}

NTSTATUS removeProvider(sqlite3 *db, ULONG dwInterface, LPCWSTR pszFunction, LPCWSTR pszProvider) {
    sqlite3_int64 function = 0;
    NTSTATUS status = findFunction(db, dwInterface, pszFunction, &function);
    if (status < 0) {
        return status;
    }
    // The positions of the remaining providers are not closed up. Their order is unaffected, and
    // makeRoom counts rows rather than trusting keys to be consecutive.
    status = runForFunction(db,
                            "DELETE FROM context_provider "
                            "WHERE function = ?1 AND same_name(provider, ?2)",
                            function, pszProvider, 0);
    if (status < 0) {
        return status;
    }
    // sqlite3_changes reports on the latest completed INSERT, UPDATE or DELETE, so no other such
    // statement may run on this connection between the delete and this line.
    return sqlite3_changes(db) == 0 ? STATUS_NOT_FOUND : STATUS_SUCCESS;
}

} // namespace

} // namespace store

extern "C" NTSTATUS WINAPI BCryptAddContextFunction(ULONG dwTable, LPCWSTR pszContext,
                                                    ULONG dwInterface, LPCWSTR pszFunction,
                                                    ULONG dwPosition) {
    // The store keeps no order among a context's functions, so dwPosition has nothing to place.
    (void)dwPosition;
    if (!store::supportedFunction(dwTable, pszContext, pszFunction)) {
        return STATUS_INVALID_PARAMETER;
    }
    return store::answered([&] {
        return store::changeStore(true, [&](sqlite3 *db) {
            sqlite3_stmt *statement = nullptr;
            // A name that is already there, by same_name, inserts no row and still succeeds, so
            // repeating the call is harmless and the first spelling stays. Adding a provider
            // twice, by contrast, is a collision.
            const NTSTATUS status = store::prepareForName(
                db,
                "INSERT INTO context_function (config_table, interface, name) "
                "SELECT ?1, ?2, ?3 WHERE NOT EXISTS (SELECT 1 FROM context_function "
                "WHERE config_table = ?1 AND interface = ?2 AND same_name(name, ?3))",
                dwInterface, pszFunction, &statement);
            return status < 0 ? status : store::runToEnd(db, statement);
        });
    });
}

extern "C" NTSTATUS WINAPI BCryptAddContextFunctionProvider(ULONG dwTable, LPCWSTR pszContext,
                                                            ULONG dwInterface, LPCWSTR pszFunction,
                                                            LPCWSTR pszProvider, ULONG dwPosition) {
    if (!store::supportedFunction(dwTable, pszContext, pszFunction) ||
        !store::isKeyName(pszProvider)) {
        return STATUS_INVALID_PARAMETER;
    }
    return store::answered([&] {
        return store::changeStore(false, [&](sqlite3 *db) {
            return store::addProvider(db, dwInterface, pszFunction, pszProvider, dwPosition);
        });
    });
}

extern "C" NTSTATUS WINAPI BCryptRemoveContextFunctionProvider(ULONG dwTable, LPCWSTR pszContext,
                                                               ULONG dwInterface,
                                                               LPCWSTR pszFunction,
                                                               LPCWSTR pszProvider) {
    if (!store::supportedFunction(dwTable, pszContext, pszFunction) ||
        !store::isKeyName(pszProvider)) {
        return STATUS_INVALID_PARAMETER;
    }
    return store::answered([&] {
        return store::changeStore(false, [&](sqlite3 *db) {
            return store::removeProvider(db, dwInterface, pszFunction, pszProvider);
        });
    });
}
