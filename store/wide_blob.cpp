/*
 * Binds wide text to a statement as a blob, without its terminator.
 */
#include "store/wide_blob.h"

#include <cwchar>

namespace store {

int bindWide(sqlite3_stmt *statement, int index, LPCWSTR text) {
    const size_t units = std::wcslen(text);
    // SQLite keeps only the pointer: text must outlive the binding.
    return sqlite3_bind_blob64(statement, index, text, units * sizeof(WCHAR), SQLITE_STATIC);
}

} // namespace store
