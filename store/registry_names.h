#pragma once

#include <sqlite3.h>

#include "platform/cng.h"

namespace store {

// Provider and function names compare as Windows' registry compares key names, which CNG keeps
// them as: case-preserving, and without regard to case. Two names are the same where their keys
// are: each UTF-16 code unit upcased by Unicode's simple uppercase mapping, with no locale's
// tailoring, from a table built into the tool; a lone surrogate, a unit with no mapping and
// anything beyond 16 bits stay as they are.
// The provider a name means, the same by name; a store holds one of each name, as every change
// collides with a name already there. *found where there is one.
NTSTATUS findProvider(sqlite3 *db, LPCWSTR name, sqlite3_int64 *id, bool *found);
// same_name(a, b): 1 where two of the store's names, blobs of code units, are the same name.
int addSameNameFunction(sqlite3 *db);

} // namespace store
