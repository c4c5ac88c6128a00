#pragma once

#include <sqlite3.h>

#include "platform/cng.h"

namespace store {

// Texts are kept as their raw code units, so every value, quotes and NULs of SQL included,
// comes back exactly as it went in.
int bindWide(sqlite3_stmt *statement, int index, LPCWSTR text);

} // namespace store
