#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <new>

#include "platform/cng.h"

namespace store {

// What an SQLite result code means to a CNG caller.
NTSTATUS statusFromSqlite(sqlite3 *db, int rc);
// What a failed file-system call's errno means to a CNG caller.
NTSTATUS statusFromErrno(int error);
// The platform's functions are C, and no C++ exception may leave them: the one the store's code
// can meet is std::bad_alloc, from a path or a list it grows, which CNG answers as it answers any
// allocation that failed. Called where what the call holds is still released whatever happens.
template <typename Call> NTSTATUS answered(Call call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc &) {
        return STATUS_NO_MEMORY;
    }
}
// STATUS_SUCCESS for a regular file; otherwise what a CNG caller is told of what lies there.
NTSTATUS statusFromFileType(mode_t mode);

} // namespace store
