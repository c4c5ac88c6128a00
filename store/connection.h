#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <string>

#include "platform/cng.h"

namespace store {

// The run's one connection to the store, kept from call to call, and what it was opened on and
// for. Each call is still a transaction of its own; what keeping it saves is opening and reading
// the schema again.
struct StoreConnection {
    sqlite3 *db;
    std::string path;
    dev_t device;
    ino_t inode;
    bool writes;
    // The store is in WAL mode: one an earlier build made, not yet changed by this one.
    bool wal;
    // The process that opened it: SQLite's connections do not survive fork(), so a child that
    // inherits one opens its own.
    pid_t opener;
    // The errno of the last system call SQLite's log reported failed: SQLite's own record of it
    // is gone by the time a failed commit returns.
    int loggedErrno;
};

// The connection of this run.
StoreConnection *runConnection();
// Opens the store for a listing; *missing, and no connection, where there is none yet. ownIndex:
// an earlier build's store is read through its WAL index as a writer would, not read-only.
NTSTATUS openForRead(StoreConnection *connection, bool ownIndex, bool *missing);
// Opens the store for a change. A missing store, and its folder, is created when the change
// creates; otherwise the call finds nothing there: STATUS_NOT_FOUND, and nothing is made.
NTSTATUS openForChange(StoreConnection *connection, bool creates);
void closeConnection(StoreConnection *connection);

} // namespace store
