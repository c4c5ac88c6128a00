#pragma once

#include <sqlite3.h>

#include "platform/cng.h"

namespace store {

// Whether a registry key could bear the name, as Windows keeps each provider, and each function
// of a context, as a key named after it: 1 to 255 code units, none of them the backslash that
// parts a key's path (an empty name opens the parent key itself). Every call that takes a
// provider's or a function's name refuses any other with STATUS_INVALID_PARAMETER before it
// reads the store; a listing shows whatever names a store holds. What CNG itself answers for such
// a name is not known here: only the registry's rule is kept.
bool isKeyName(LPCWSTR name);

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
