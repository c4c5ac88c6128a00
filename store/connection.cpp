#include "store/connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/location.h"
#include "store/schema.h"
#include "store/status.h"
#include "store/store_file.h"
#include "store/transaction.h"

namespace store {

namespace {

StoreConnection theConnection = {nullptr, std::string(), 0, 0, false, false, 0, 0};

void closeRunConnection() {
    closeConnection(&theConnection);
}

// Before SQLite's first use: the run has one thread and one connection, so SQLite's mutexes, its
// memory statistics and its per-connection allocator only cost start-up time.
void startSqlite() {
    static bool started = false;
    if (!started) {
        started = true;
        sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        sqlite3_config(SQLITE_CONFIG_LOG, noteSqliteLog, &theConnection.loggedErrno);
        std::atexit(closeRunConnection);
    }
}

// A change is made through a rollback journal, deleted when the change commits, so that between
// runs the store is its file alone: a copy of it is a whole backup, and nothing is left beside it
// to be applied to another. synchronous = EXTRA syncs the folder once the journal is deleted:
// until then a power cut could bring the journal back and undo the commit.
NTSTATUS useRollbackJournal(sqlite3 *db) {
    const int rc = sqlite3_exec(db, "PRAGMA synchronous = EXTRA; PRAGMA journal_mode = DELETE",
                                nullptr, nullptr, nullptr);
    return statusFromSqlite(db, rc);
}

// The path as a URI of SQLite's, every byte but the plainest escaped, so none reads as syntax.
std::string fileUri(const std::string &path, const char *query) {
    static const char digits[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || std::strchr("/-._~", byte) != nullptr) {
            uri.push_back(c);
        } else {
            uri += {'%', digits[byte >> 4], digits[byte & 0xF]};
        }
    }
    return uri + "?" + query;
}

// A store an earlier build kept in WAL mode: a WAL index no other connection has open must be
// rebuilt before SQLite trusts it, about as much work as the whole listing. A listing opens the
// index read-only instead. SQLite then reads the WAL itself into memory of its own and holds the
// lock that keeps checkpoints out of the file while it reads; when a writer has the index open,
// it reads that one as it is. It needs an index there, a regular file.
bool readsIndexReadOnly(const std::string &path, bool wal) {
    struct stat index = {};
    return wal && stat((path + "-shm").c_str(), &index) == 0 && S_ISREG(index.st_mode);
}

// A store put in place of the one the connection has open, even under the same name, gets a
// connection of its own.
NTSTATUS openFile(StoreConnection *connection, const std::string &path, const struct stat &info,
                  bool change, bool ownIndex, int busyTimeout, bool *fresh) {
    *fresh = false;
    if (connection->db != nullptr && connection->opener != getpid()) {
        // Inherited across fork(): the parent's to close, not this process's to use.
        connection->db = nullptr;
    }
    if (connection->db != nullptr && path == connection->path &&
        info.st_dev == connection->device && info.st_ino == connection->inode &&
        (connection->writes || !change)) {
        return STATUS_SUCCESS;
    }
    *fresh = true;
    closeConnection(connection);
    NTSTATUS status = STATUS_SUCCESS;
    // One connection, one thread: SQLite's own locking of each call buys nothing here.
    int flags = (change ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    std::string name = path;
    if (!change && !ownIndex) {
        name = fileUri(path, "readonly_shm=1");
        flags |= SQLITE_OPEN_URI;
    }
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        status = statusFromSqlite(db, rc);
        sqlite3_close(db);
        return status;
    }
    sqlite3_busy_timeout(db, busyTimeout);
    // A listing leaves an earlier build's WAL as it is.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    *connection = {db, path, info.st_dev, info.st_ino, change, false, getpid(), 0};
    return STATUS_SUCCESS;
}

// Rights are judged on the file itself and its real folder, where SQLite writes its journal.
NTSTATUS openExisting(StoreConnection *connection, const std::string &given,
                      const std::string &real, bool change, bool ownIndex, int busyTimeout) {
    NTSTATUS status = checkAccess(real, change ? R_OK | W_OK : R_OK);
    if (status >= 0 && change) {
        status = checkAccess(folderOf(real), W_OK | X_OK);
    }
    if (status >= 0 && change) {
        status = checkFoldersSafe(real);
    }
    if (status >= 0 && change && given != real) {
        status = checkFoldersSafe(given); // the link that leads there
    }
    struct stat info = {};
    bool wal = false;
    std::uint32_t layout = 0;
    if (status >= 0) {
        status = checkStoreFile(real, &info, &wal, &layout);
    }
    bool fresh = false;
    if (status >= 0) {
        status = openFile(connection, real, info, change,
                          ownIndex || !readsIndexReadOnly(real, wal), busyTimeout, &fresh);
    }
    if (status < 0 || !fresh) {
        return status;
    }
    connection->wal = wal;
    if (change && (wal || layout < currentLayout)) {
        // A store of an earlier build: checked whole first, then moved forward to this layout,
        // and out of WAL mode, which writes its header.
        status = beginChecked(connection);
        if (status >= 0) {
            status = moveLayoutForward(connection->db);
        }
        status = finish(connection, status);
    }
    if (status >= 0 && change) {
        status = useRollbackJournal(connection->db);
        connection->wal = false;
    }
    if (status < 0) {
        // Not kept half set up for the run's next call.
        closeConnection(connection);
    }
    return status;
}

} // namespace

StoreConnection *runConnection() {
    return &theConnection;
}

void closeConnection(StoreConnection *connection) {
    if (connection->db != nullptr && connection->opener == getpid()) {
        sqlite3_close(connection->db);
    }
    connection->db = nullptr;
}

NTSTATUS openForRead(StoreConnection *connection, bool ownIndex, bool *missing) {
    startSqlite();
    int busyTimeout = 0;
    NTSTATUS status = storeBusyTimeoutMs(&busyTimeout);
    const std::string given = storePath();
    std::string real;
    if (status >= 0) {
        status = locate(given, &real, missing);
    }
    return status < 0 || *missing
               ? status
               : openExisting(connection, given, real, false, ownIndex, busyTimeout);
}

NTSTATUS openForChange(StoreConnection *connection, bool creates) {
    startSqlite();
    int busyTimeout = 0;
    NTSTATUS status = storeBusyTimeoutMs(&busyTimeout);
    const std::string given = storePath();
    std::string real;
    bool missing = false;
    if (status >= 0) {
        status = locate(given, &real, &missing);
    }
    if (status < 0) {
        return status;
    }
    if (missing) {
        status = checkCreatable(real);
        if (status < 0 || !creates) {
            return status < 0 ? status : STATUS_NOT_FOUND;
        }
        status = createStore(real);
        if (status >= 0) {
            status = locate(given, &real, &missing);
        }
        if (status < 0) {
            return status;
        }
        if (missing) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return openExisting(connection, given, real, true, true, busyTimeout);
}

} // namespace store
