#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/cng.h"

namespace store {

// Provider and function names compare as Windows' registry compares key names, which CNG keeps
// them as: case-preserving, and without regard to case. Two names are the same where their keys
// are: each UTF-16 code unit upcased by Unicode's simple uppercase mapping, with no locale's
// tailoring (glibc's in C.UTF-8); a lone surrogate, a unit with no mapping and anything beyond
// 16 bits stay as they are. STATUS_UNSUCCESSFUL where the mapping is not to be had.
NTSTATUS registryKey(LPCWSTR name, std::wstring *key);
// Binds the key of name to the statement's parameter index.
NTSTATUS bindRegistryKey(sqlite3_stmt *statement, int index, LPCWSTR name);
// The same as an SQL function of one connection, registry_key(name), on the store's blobs of
// code units: for filling in the keys of a store of an earlier layout.
int addRegistryKeyFunction(sqlite3 *db);

} // namespace store
