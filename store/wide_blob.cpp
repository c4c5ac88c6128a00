#include "store/wide_blob.h"

#include <cwchar>

int bindWide(sqlite3_stmt *statement, int index, LPCWSTR text) {
    const size_t units = std::wcslen(text);
    return sqlite3_bind_blob64(statement, index, text, units * sizeof(WCHAR), SQLITE_STATIC);
}

std::wstring columnWide(sqlite3_stmt *statement, int column) {
    const void *bytes = sqlite3_column_blob(statement, column);
    const size_t units =
        static_cast<size_t>(sqlite3_column_bytes(statement, column)) / sizeof(WCHAR);
    if (bytes == nullptr) {
        return std::wstring();
    }
    return std::wstring(static_cast<const WCHAR *>(bytes), units);
}
