#include "store/registry_names.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>

namespace store {

namespace {

// glibc's C.UTF-8 has Unicode's case data and no language's tailoring: no Turkish dotted i, no
// special casing that turns one character into two.
locale_t unicodeLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t());
    return locale;
}

wchar_t upcasedUnit(wchar_t unit, locale_t locale) {
    if (unit > 0xFFFF || (unit >= 0xD800 && unit <= 0xDFFF)) {
        return unit;
    }
    const wint_t upper = towupper_l(static_cast<wint_t>(unit), locale);
    // A UTF-16 unit has no room for an uppercase letter beyond the Basic Multilingual Plane.
    return upper > 0xFFFF ? unit : static_cast<wchar_t>(upper);
}

// The key of the name in *key, made in place.
NTSTATUS upcase(std::wstring *key) {
    const locale_t locale = unicodeLocale();
    if (locale == locale_t()) {
        return STATUS_UNSUCCESSFUL;
    }
    for (wchar_t &unit : *key) {
        unit = upcasedUnit(unit, locale);
    }
    return STATUS_SUCCESS;
}

void registryKeyOfBlob(sqlite3_context *context, int, sqlite3_value **values) {
    const size_t units = static_cast<size_t>(sqlite3_value_bytes(values[0])) / sizeof(wchar_t);
    const void *bytes = sqlite3_value_blob(values[0]);
    std::wstring key(units, L'\0');
    if (units > 0) {
        std::memcpy(key.data(), bytes, units * sizeof(wchar_t));
    }
    if (upcase(&key) < 0) {
        sqlite3_result_error(context, "no Unicode case mapping", -1);
        return;
    }
    sqlite3_result_blob64(context, key.data(), key.size() * sizeof(wchar_t), SQLITE_TRANSIENT);
}

} // namespace

NTSTATUS registryKey(LPCWSTR name, std::wstring *key) {
    key->assign(name);
    return upcase(key);
}

NTSTATUS bindRegistryKey(sqlite3_stmt *statement, int index, LPCWSTR name) {
    std::wstring key;
    const NTSTATUS status = registryKey(name, &key);
    if (status < 0) {
        return status;
    }
    const int rc = sqlite3_bind_blob64(statement, index, key.data(), key.size() * sizeof(wchar_t),
                                       SQLITE_TRANSIENT);
    return rc == SQLITE_OK ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

int addRegistryKeyFunction(sqlite3 *db) {
    return sqlite3_create_function(db, "registry_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, registryKeyOfBlob, nullptr, nullptr);
}

} // namespace store
