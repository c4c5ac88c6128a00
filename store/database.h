#pragma once

#include <sqlite3.h>

#include "platform/cng.h"

// Opens the store and starts the call's read transaction, checked as beginChecked does. A store
// that does not exist yet reads as empty: *db stays null. On a failure *db is null too.
NTSTATUS beginRead(sqlite3 **db);
// Opens the store for a change. A missing store, and its folder, is created when the change
// creates; otherwise the call finds nothing there: STATUS_NOT_FOUND, and nothing is made.
NTSTATUS openStoreForChange(sqlite3 **db, bool creates);
// Starts the call's transaction and checks, under its lock, that the file is a store of ours.
NTSTATUS beginChecked(sqlite3 *db, bool change);
// Commits when status is a success, rolls back otherwise, and returns the final status. The
// connection stays open for the run's next call.
NTSTATUS finish(sqlite3 *db, NTSTATUS status);

// One change, one transaction: body(db) returns the call's status.
template <typename Body> NTSTATUS changeStore(bool creates, Body body) {
    sqlite3 *db = nullptr;
    NTSTATUS status = openStoreForChange(&db, creates);
    if (status < 0) {
        return status;
    }
    status = beginChecked(db, true);
    if (status >= 0) {
        status = body(db);
    }
    return finish(db, status);
}
