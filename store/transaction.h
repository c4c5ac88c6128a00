#pragma once

#include "platform/cng.h"
#include "store/connection.h"

namespace store {

// Starts the call's transaction and checks, under its lock, that the file is a store of ours.
NTSTATUS beginChecked(StoreConnection *connection);
// Commits when status is a success, rolls back otherwise, and returns the final status. The
// connection stays open for the run's next call.
NTSTATUS finish(StoreConnection *connection, NTSTATUS status);
// Opens the store and starts a listing's read transaction, checked as beginChecked does; *missing
// where there is no store yet, which reads as empty.
NTSTATUS beginRead(StoreConnection *connection, bool *missing);

// One change, one transaction: body(db) returns the call's status.
template <typename Body> NTSTATUS changeStore(bool creates, Body body) {
    StoreConnection *connection = runConnection();
    NTSTATUS status = openForChange(connection, creates);
    if (status < 0) {
        return status;
    }
    status = beginChecked(connection);
    if (status >= 0) {
        status = body(connection->db);
    }
    return finish(connection, status);
}

} // namespace store
