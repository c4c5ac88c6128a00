/*
 * Checks names against the registry's key-name rule and finds a provider's row by name, ignoring
 * case. The comparison runs inside SQLite: findProvider's SQL calls same_name, so
 * addSameNameFunction must have run on that connection first, or the statement cannot be prepared.
 * Both sides are folded during the comparison, so neither the stored name nor the caller's is
 * changed.
 */
#include "store/registry_names.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "store/statement.h"
#include "store/wide_blob.h"
#include "unicode_case_table.inc"

namespace store {

namespace {

struct CasePair {
    std::uint16_t unit;
    std::uint16_t upper;
};

// A key name's most code units, as the registry documents it.
constexpr std::size_t keyNameUnits = 255;

// Must ascend by unit: upcasedUnit searches it by halves and could miss a pair out of order.
const CasePair uppercase[] = {UNICODE_UPPERCASE_PAIRS};

wchar_t upcasedUnit(wchar_t unit) {
    if (unit < 0x80) {
        return unit >= L'a' && unit <= L'z' ? unit - (L'a' - L'A') : unit;
    }
    if (unit > 0xFFFF) {
        return unit;
    }
    const CasePair *end = uppercase + sizeof uppercase / sizeof *uppercase;
    const CasePair *found = std::lower_bound(
        uppercase, end, unit, [](const CasePair &pair, wchar_t u) { return pair.unit < u; });
    // lower_bound stops at the first pair not below unit, which may belong to a larger unit or be
    // the end.
    return found != end && found->unit == unit ? found->upper : unit;
}

void sameNameOfBlobs(sqlite3_context *context, int, sqlite3_value **values) {
    const int bytes = sqlite3_value_bytes(values[0]);
    const auto *first = static_cast<const unsigned char *>(sqlite3_value_blob(values[0]));
    const auto *second = static_cast<const unsigned char *>(sqlite3_value_blob(values[1]));
    // Folding swaps one unit for one unit, so names of different lengths never match; equal
    // lengths also let one bound serve both blobs.
    if (bytes != sqlite3_value_bytes(values[1])) {
        sqlite3_result_int(context, 0);
        return;
    }
    // The blobs hold whole units, but not always aligned for them.
    for (int at = 0; at + static_cast<int>(sizeof(wchar_t)) <= bytes; at += sizeof(wchar_t)) {
        wchar_t a = 0;
        wchar_t b = 0;
        std::copy(first + at, first + at + sizeof a, reinterpret_cast<unsigned char *>(&a));
        std::copy(second + at, second + at + sizeof b, reinterpret_cast<unsigned char *>(&b));
        if (a != b && upcasedUnit(a) != upcasedUnit(b)) {
            sqlite3_result_int(context, 0);
            return;
        }
    }
    sqlite3_result_int(context, 1);
}

} // namespace

bool isKeyName(LPCWSTR name) {
    if (name == nullptr || *name == L'\0') {
        return false;
    }
    // The limit is in UTF-16 units: where wchar_t holds a whole code point, one beyond the Basic
    // Multilingual Plane takes two.
    std::size_t units = 0;
    for (std::size_t i = 0; name[i] != L'\0'; ++i) {
        units += static_cast<unsigned long>(name[i]) > 0xFFFF ? 2 : 1;
        // Tested at each step, so an overlong name is not scanned to its end: 254 units and then a
        // code point above 0xFFFF make 256, refused.
        if (units > keyNameUnits || name[i] == L'\\') {
            return false;
        }
    }
    return true;
}

NTSTATUS findProvider(sqlite3 *db, LPCWSTR name, sqlite3_int64 *id, bool *found) {
    sqlite3_stmt *statement = nullptr;
    NTSTATUS status = prepare(
        db, "SELECT id FROM provider WHERE same_name(name, ?1) ORDER BY id LIMIT 1", &statement);
    if (status >= 0) {
        status = boundOrFinalized(db, &statement, bindWide(statement, 1, name));
    }
    // readInteger finalizes the statement; after a failed bind, boundOrFinalized already has.
    return status < 0 ? status : readInteger(db, statement, id, found);
}

int addSameNameFunction(sqlite3 *db) {
    return sqlite3_create_function(db, "same_name", 2,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                   sameNameOfBlobs, nullptr, nullptr);
}

} // namespace store
