#include "store/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/location.h"
#include "store/schema.h"
#include "store/status.h"

namespace {

std::string folderOf(const std::string &path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

NTSTATUS checkAccess(const std::string &path, int mode) {
    return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? STATUS_SUCCESS
                                                                    : statusFromErrno(errno);
}

// mkdir -p; folders made here are world-readable whatever the umask.
NTSTATUS makeFolders(const std::string &folder) {
    struct stat info = {};
    if (stat(folder.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    if (errno != ENOENT) {
        return statusFromErrno(errno);
    }
    const NTSTATUS status = makeFolders(folderOf(folder));
    if (status < 0) {
        return status;
    }
    if (mkdir(folder.c_str(), 0755) != 0) {
        return errno == EEXIST ? STATUS_SUCCESS : statusFromErrno(errno);
    }
    return chmod(folder.c_str(), 0755) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
}

// Whether the folders down to a missing store could be made: the nearest one there is writable.
NTSTATUS checkCreatable(const std::string &path) {
    std::string folder = folderOf(path);
    struct stat info = {};
    while (stat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT || folder == "/" || folder == ".") {
            return statusFromErrno(errno);
        }
        folder = folderOf(folder);
    }
    return S_ISDIR(info.st_mode) ? checkAccess(folder, W_OK | X_OK) : STATUS_UNSUCCESSFUL;
}

void syncFolder(const std::string &folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

NTSTATUS writeAll(int fd, const unsigned char *bytes, sqlite3_int64 size) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, static_cast<size_t>(size));
        if (written < 0 && errno != EINTR) {
            return statusFromErrno(errno);
        }
        if (written > 0) {
            bytes += written;
            size -= written;
        }
    }
    return fchmod(fd, 0644) == 0 && fdatasync(fd) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
}

// Gives the nameless file behind fd the name path; a file there already is left as it is.
NTSTATUS linkInto(int fd, const std::string &path) {
    if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0 && errno != EEXIST) {
        // Linking by descriptor needs a capability; the same through /proc needs none.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
            errno != EEXIST) {
            return statusFromErrno(errno);
        }
    }
    return STATUS_SUCCESS;
}

// The new store is made whole in memory and written to a file with no name until it is linked
// into place: no run sees it half made, a file that is there already is never overwritten, and a
// run killed meanwhile leaves nothing behind.
NTSTATUS createStore(const std::string &path) {
    const std::string folder = folderOf(path);
    NTSTATUS status = makeFolders(folder);
    if (status < 0) {
        return status;
    }
    unsigned char *image = nullptr;
    sqlite3_int64 size = 0;
    status = buildEmptyStore(&image, &size);
    if (status < 0) {
        return status;
    }
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    std::string draft;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // A file system without nameless files: a named draft, there only for a moment.
        draft = folder + "/.cng-store-XXXXXX";
        fd = mkostemp(draft.data(), O_CLOEXEC);
    }
    if (fd < 0) {
        status = statusFromErrno(errno);
    } else {
        status = writeAll(fd, image, size);
        if (status >= 0 && draft.empty()) {
            status = linkInto(fd, path);
        } else if (status >= 0 && link(draft.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            status = statusFromErrno(errno);
        }
        if (!draft.empty()) {
            unlink(draft.c_str());
        }
        close(fd);
    }
    sqlite3_free(image);
    syncFolder(folder);
    return status;
}

// Where the store really is, links followed; *missing when nothing is there. Anything but a
// regular file is refused here, before it is opened: a FIFO would block, a device would be read.
NTSTATUS locate(std::string *real, bool *missing) {
    const std::string path = storePath();
    struct stat info = {};
    *missing = false;
    while (stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            return statusFromErrno(errno);
        }
        if (lstat(path.c_str(), &info) != 0) {
            *missing = true;
            *real = path;
            return STATUS_SUCCESS;
        }
        if (S_ISLNK(info.st_mode)) {
            return STATUS_OBJECT_NAME_NOT_FOUND; // a link to nothing
        }
        // Not there a moment ago, there now: another run has just made the store.
    }
    if (S_ISDIR(info.st_mode)) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    if (!S_ISREG(info.st_mode)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return statusFromErrno(errno);
    }
    *real = resolved;
    return STATUS_SUCCESS;
}

// Decided with a plain read before SQLite opens the file: on opening, SQLite would replay a
// foreign file's WAL or roll back its journal, and leave files of its own beside it.
NTSTATUS checkOwnership(const std::string &path, struct stat *fileInfo, bool *wal) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    struct stat &info = *fileInfo;
    unsigned char header[storeHeaderSize];
    ssize_t got = 0;
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular) {
        got = pread(fd, header, sizeof header, 0);
    }
    const int error = errno;
    close(fd);
    if (!regular) {
        return STATUS_OBJECT_TYPE_MISMATCH; // swapped for something else since it was looked at
    }
    if (got < 0) {
        return statusFromErrno(error);
    }
    if (got != storeHeaderSize || !isStoreHeader(header)) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // With no WAL or journal beside it to finish a commit, a store of ours is exactly as long as
    // its header says: one cut short or with bytes appended is damaged, and SQLite is not let at
    // it. Where one is there, SQLite recovers first and the call's transaction checks the length.
    struct stat beside = {};
    const std::int64_t size = storeSizeInHeader(header);
    if (size >= 0 && size != info.st_size && stat((path + "-wal").c_str(), &beside) != 0 &&
        stat((path + "-journal").c_str(), &beside) != 0) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    *wal = isWalHeader(header);
    return STATUS_SUCCESS;
}

// One connection for the whole run, opened by the first call that needs it. Each call is still a
// transaction of its own; what the connection saves is opening, reading the schema, and SQLite's
// sync of the folder the first time a connection writes the WAL.
sqlite3 *connection = nullptr;
std::string connectionPath;
dev_t connectionDevice = 0;
ino_t connectionInode = 0;
bool connectionWrites = false;
bool connectionInWal = false;

void closeConnection() {
    sqlite3_close(connection);
    connection = nullptr;
}

// A store is kept in WAL mode with synchronous FULL: one sync of the WAL makes a commit durable.
// The WAL and its index stay beside the store when the connection closes, not checkpointed, so the
// next run need not make and sync them again, and a reader without write access finds them there.
// Every run that opens the store reads the WAL's frames since its last restart, so a commit that
// leaves more than walFrames of them also checkpoints (three more syncs, about one change in ten).
const int walFrames = 128;

NTSTATUS useWal(sqlite3 *db) {
    int keep = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    const int rc = sqlite3_exec(db, "PRAGMA synchronous = FULL; PRAGMA journal_mode = WAL", nullptr,
                                nullptr, nullptr);
    connectionInWal = rc == SQLITE_OK;
    sqlite3_wal_autocheckpoint(db, walFrames);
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

// A WAL index no other connection has open must be rebuilt before SQLite trusts it: cut back,
// grown again page by page, mapped and rewritten, about as much work as the whole listing. A
// listing opens the index read-only instead. SQLite then reads the WAL itself into memory of
// its own and holds the lock that keeps checkpoints out of the file while it reads; when a writer
// has the index open, it reads that one as it is. It needs an index there, a regular file.
bool readsIndexReadOnly(const std::string &path, bool wal) {
    struct stat index = {};
    return wal && stat((path + "-shm").c_str(), &index) == 0 && S_ISREG(index.st_mode);
}

// A store put in place of the one the connection has open, even under the same name, gets a
// connection of its own.
NTSTATUS openFile(const std::string &path, const struct stat &info, bool change, bool ownIndex,
                  sqlite3 **db, bool *fresh) {
    *fresh = false;
    if (connection != nullptr && path == connectionPath && info.st_dev == connectionDevice &&
        info.st_ino == connectionInode && (connectionWrites || !change)) {
        *db = connection;
        return STATUS_SUCCESS;
    }
    *fresh = true;
    if (connection == nullptr) {
        std::atexit(closeConnection);
    }
    closeConnection();
    // One connection, one thread: SQLite's own locking of each call buys nothing here.
    int flags = (change ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    std::string name = path;
    if (!change && !ownIndex) {
        name = fileUri(path, "readonly_shm=1");
        flags |= SQLITE_OPEN_URI;
    }
    const int rc = sqlite3_open_v2(name.c_str(), db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const NTSTATUS status = statusFromSqlite(*db, rc);
        sqlite3_close(*db);
        *db = nullptr;
        return status;
    }
    sqlite3_busy_timeout(*db, storeBusyTimeoutMs());
    sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    connection = *db;
    connectionPath = path;
    connectionDevice = info.st_dev;
    connectionInode = info.st_ino;
    connectionWrites = change;
    return STATUS_SUCCESS;
}

// Rights are judged on the file itself and its real folder, where SQLite writes its WAL.
NTSTATUS openExisting(const std::string &real, bool change, bool ownIndex, sqlite3 **db) {
    NTSTATUS status = checkAccess(real, change ? R_OK | W_OK : R_OK);
    if (status >= 0 && change) {
        status = checkAccess(folderOf(real), W_OK | X_OK);
    }
    struct stat info = {};
    bool wal = false;
    if (status >= 0) {
        status = checkOwnership(real, &info, &wal);
    }
    bool fresh = false;
    if (status >= 0) {
        status =
            openFile(real, info, change, ownIndex || !readsIndexReadOnly(real, wal), db, &fresh);
    }
    if (status < 0 || !fresh) {
        return status;
    }
    connectionInWal = wal;
    if (change && !wal) {
        // A store of an earlier build: checked whole first, since the switch writes its header.
        status = finish(*db, beginChecked(*db, true));
    }
    if (status >= 0 && change) {
        status = useWal(*db);
    }
    if (status < 0) {
        // Not kept half set up for the run's next call.
        closeConnection();
        *db = nullptr;
    }
    return status;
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
    }
}

NTSTATUS openStoreForRead(sqlite3 **db, bool ownIndex) {
    startSqlite();
    *db = nullptr;
    std::string real;
    bool missing = false;
    const NTSTATUS status = locate(&real, &missing);
    return status < 0 || missing ? status : openExisting(real, false, ownIndex, db);
}

} // namespace

NTSTATUS beginRead(sqlite3 **db) {
    NTSTATUS status = openStoreForRead(db, false);
    if (status >= 0 && *db != nullptr) {
        status = beginChecked(*db, false);
        if (status < 0 && sqlite3_extended_errcode(*db) == SQLITE_READONLY_RECOVERY) {
            // A writer has the index open but has not rebuilt it yet: rebuilt here, as it would.
            closeConnection();
            status = openStoreForRead(db, true);
            if (status >= 0 && *db != nullptr) {
                status = beginChecked(*db, false);
            }
        }
    }
    if (status < 0 && *db != nullptr) {
        finish(*db, status);
        *db = nullptr;
    }
    return status;
}

NTSTATUS openStoreForChange(sqlite3 **db, bool creates) {
    startSqlite();
    *db = nullptr;
    std::string real;
    bool missing = false;
    NTSTATUS status = locate(&real, &missing);
    if (status < 0) {
        return status;
    }
    if (missing) {
        if (!creates) {
            status = checkCreatable(real);
            return status < 0 ? status : STATUS_NOT_FOUND;
        }
        status = createStore(real);
        if (status >= 0) {
            status = locate(&real, &missing);
        }
        if (status < 0) {
            return status;
        }
        if (missing) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return openExisting(real, true, true, db);
}

NTSTATUS beginChecked(sqlite3 *db, bool change) {
    const int rc =
        sqlite3_exec(db, change ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return statusFromSqlite(db, rc);
    }
    const NTSTATUS status = checkLength(db, sqlite3_db_filename(db, "main"), connectionInWal);
    if (status >= 0 && !connectionWrites) {
        // A listing reads every page once: a cache bigger than a few pages only takes memory. Set
        // here, in the transaction: the pragma needs the schema, which read before it would have
        // cost a read transaction of its own. A connection that writes keeps its cache.
        sqlite3_exec(db, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
    }
    return status;
}

NTSTATUS finish(sqlite3 *db, NTSTATUS status) {
    if (status >= 0) {
        const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        status = statusFromSqlite(db, rc);
    }
    if (status < 0 && !sqlite3_get_autocommit(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return status;
}
