#include "store/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/image.h"
#include "store/location.h"
#include "store/memory.h"
#include "store/ownership.h"
#include "store/schema.h"
#include "store/statement.h"
#include "store/status.h"
#include "store/store_path.h"
#include "store/writer_lock.h"

namespace store {

namespace {

// How often a change walks to its store again where a folder on the way was taken away under it:
// a first change that fails takes away the folders it made, and a run may already be in them.
const int walksAfterFolderGone = 8;

// Before SQLite's first use: the run has one thread, and its stores live in memory, so SQLite's
// mutexes, its per-connection allocator and its memory statistics only cost start-up time. Its
// memory is bounded by the allocator given here instead (memory.h).
void startSqlite() {
    static bool started = false;
    if (!started) {
        started = true;
        sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
        sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        useBoundedAllocator();
    }
}

// A store a change may go through: owned by the caller or root, writable by no one else, and,
// as the file system judges, writable by the caller, as is its folder.
NTSTATUS checkChangeable(int folder, const std::string &name, const struct stat &info) {
    const NTSTATUS type = statusFromFileType(info.st_mode);
    if (type < 0) {
        return type;
    }
    if (othersMayWrite(info, -1)) {
        return STATUS_INVALID_OWNER;
    }
    if (faccessat(folder, name.c_str(), R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 ||
        faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return statusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

// The store as a change finds it, in memory; *db stays null where there is none. *info is the
// file's, whose owner, group and mode its replacement keeps. changeable: the file must be one the
// caller may change.
NTSTATUS loadForChange(const StoreFolder &folder, bool changeable, sqlite3 **db,
                       struct stat *info) {
    *db = nullptr;
    // Never waits: not for a FIFO's writer, nor for a lease another process holds on the file.
    const int fd = openat(folder.fd, folder.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT  ? STATUS_SUCCESS
               : errno == ELOOP ? STATUS_INVALID_OWNER // a link put there since the walk
                                : statusFromErrno(errno);
    }
    NTSTATUS status = fstat(fd, info) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    if (status >= 0) {
        status = changeable ? checkChangeable(folder.fd, folder.name, *info)
                            : statusFromFileType(info->st_mode);
    }
    StoreImage image = {nullptr, 0};
    if (status >= 0) {
        status = readStoreImage(fd, *info, &image);
    }
    close(fd);
    if (status >= 0) {
        status = openImage(image.bytes, image.size, true, db);
    }
    return status >= 0 ? checkSchema(*db) : status;
}

// The call's change in memory; *changed where it changed anything.
NTSTATUS applyChange(sqlite3 *db, const std::function<NTSTATUS(sqlite3 *)> &body, bool *changed) {
    NTSTATUS status = runSql(db, "BEGIN");
    const sqlite3_int64 before = sqlite3_total_changes64(db);
    if (status >= 0) {
        status = body(db);
    }
    *changed = sqlite3_total_changes64(db) != before;
    if (status >= 0) {
        return runSql(db, "COMMIT");
    }
    runSql(db, "ROLLBACK");
    return status;
}

NTSTATUS writeStore(const StoreFolder &folder, int lock, sqlite3 *db, const struct stat &info,
                    bool *inPlace) {
    sqlite3_int64 size = 0;
    unsigned char *bytes = sqlite3_serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
    if (bytes == nullptr) {
        return STATUS_NO_MEMORY;
    }
    return replaceStore(folder, lock, bytes, size, info.st_uid, info.st_gid, info.st_mode & 07777,
                        inPlace);
}

// A change on a read-only file system, where no lock can be made and nothing written: the store
// as it is, the call's change made in memory only and thrown away. What would change nothing
// answers as anywhere else.
NTSTATUS changeNothing(const StoreFolder &folder, const std::function<NTSTATUS(sqlite3 *)> &body) {
    sqlite3 *db = nullptr;
    struct stat info = {};
    NTSTATUS status = loadForChange(folder, false, &db, &info);
    if (status >= 0 && db == nullptr) {
        status = STATUS_NOT_FOUND; // a removal that finds no store
    }
    bool changed = false;
    if (status >= 0) {
        status = applyChange(db, body, &changed);
    }
    sqlite3_close(db);
    return status >= 0 && changed ? STATUS_MEDIA_WRITE_PROTECTED : status;
}

// One walk to the store and the change there.
NTSTATUS changeOnce(bool creates, const struct timespec &deadline,
                    const std::function<NTSTATUS(sqlite3 *)> &body) {
    StoreFolder folder = {-1, std::string(), std::string(), std::string(), false, false, {}};
    NTSTATUS status = openStoreFolder(storePath(), creates, &folder);
    if (status >= 0 && folder.storeMissing && !creates) {
        status = STATUS_NOT_FOUND; // nothing to change, and nothing made
    }
    int lock = -1;
    bool madeLock = false;
    if (status >= 0) {
        status = takeWriterLock(folder, deadline, &lock, &madeLock);
        if (status == STATUS_MEDIA_WRITE_PROTECTED && !folder.storeMissing) {
            status = changeNothing(folder, body);
            closeStoreFolder(&folder, false);
            return status;
        }
    }
    sqlite3 *db = nullptr;
    bool made = false;
    // A new store is the caller's, readable by all, as a file made by hand would be.
    struct stat info = {};
    info.st_uid = geteuid();
    info.st_gid = static_cast<gid_t>(-1); // the group the folder gives it
    info.st_mode = 0644;
    // What a change cut short left: a new file that cannot be taken away (a folder put there)
    // would stop every change, and says so.
    if (status >= 0 && unlinkat(folder.fd, folder.draftName.c_str(), 0) != 0 && errno != ENOENT) {
        status = statusFromErrno(errno);
    }
    if (status >= 0) {
        status = loadForChange(folder, true, &db, &info);
    }
    if (status >= 0 && db == nullptr) {
        status = creates ? openEmptyStore(&db) : STATUS_NOT_FOUND;
        made = true;
    }
    bool changed = false;
    bool inPlace = false;
    if (status >= 0) {
        status = applyChange(db, body, &changed);
    }
    if (status >= 0 && changed) {
        status = writeStore(folder, lock, db, info, &inPlace);
    }
    sqlite3_close(db);
    // A change that failed leaves nothing it made: not the store of a first one, even where it
    // was put in place before its folder could not be synced, nor the lock, nor the folders. What
    // cannot be taken away again is left for the next change, which finds a store it can read.
    const bool undo = status < 0;
    if (undo && made && inPlace && unlinkat(folder.fd, folder.name.c_str(), 0) == 0) {
        syncFolder(folder.fd);
    }
    if (lock >= 0) {
        releaseWriterLock(folder.fd, folder.lockName, lock, undo && madeLock);
    }
    closeStoreFolder(&folder, undo);
    return status;
}

// Where no store is, whether a change could make one: not where its path, once the links to its
// folder are followed, is longer than the system takes, as a change would answer.
NTSTATUS checkRoomForStore(const std::string &path) {
    const std::string::size_type slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    char real[PATH_MAX];
    if (realpath(folder.c_str(), real) == nullptr) {
        // No folder there either; what else is on the way was told by the open.
        return errno == ENAMETOOLONG ? STATUS_NAME_TOO_LONG : STATUS_SUCCESS;
    }
    const std::string::size_type name = path.size() - (slash == std::string::npos ? 0 : slash + 1);
    return std::strlen(real) + 1 + name >= PATH_MAX ? STATUS_NAME_TOO_LONG : STATUS_SUCCESS;
}

// Where path is a link, the name of the file it leads to, which a change would put its lock and
// new file beside, must be a store's name too: a listing answers as a change would.
NTSTATUS checkNameFound(const std::string &path, int where) {
    struct stat link = {};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return STATUS_SUCCESS; // the name given, checked already
    }
    char self[32];
    char real[PATH_MAX];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", where);
    ssize_t length = readlink(self, real, sizeof real - 1);
    if (length < 0 && realpath(path.c_str(), real) != nullptr) {
        length = static_cast<ssize_t>(std::strlen(real)); // no /proc here
    }
    if (length < 0 || length >= static_cast<ssize_t>(sizeof real - 1)) {
        return STATUS_SUCCESS; // what cannot be told is left to a change
    }
    real[length] = '\0';
    return checkStoreName(real);
}

// The store at path, read whole through one descriptor; a missing store leaves image empty.
NTSTATUS readImage(const std::string &path, StoreImage *image) {
    *image = {nullptr, 0};
    // Found as a path first: a device or a FIFO in the store's place is told by what it is, never
    // opened, since opening one can itself act (a FIFO waits for a writer; some devices act on
    // being opened).
    const int where = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (where < 0) {
        const int error = errno;
        struct stat link = {};
        if (error != ENOENT) {
            return statusFromErrno(error);
        }
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return STATUS_OBJECT_NAME_NOT_FOUND; // a link to nothing
        }
        return checkRoomForStore(path);
    }
    struct stat info = {};
    NTSTATUS status =
        fstat(where, &info) == 0 ? statusFromFileType(info.st_mode) : statusFromErrno(errno);
    if (status >= 0) {
        status = checkNameFound(path, where);
    }
    int fd = -1;
    if (status >= 0) {
        status = reopenForReading(where, path.c_str(), &info, &fd);
    }
    close(where);
    if (status >= 0 && fd >= 0) {
        status = readStoreImage(fd, info, image);
    }
    if (fd >= 0) {
        close(fd);
    }
    return status;
}

// A listing's whole read of the store in place.
NTSTATUS readInPlace(sqlite3 **db) {
    startSqlite();
    int timeout = 0;
    NTSTATUS status = storeBusyTimeoutMs(&timeout);
    const std::string path = storePath();
    if (status >= 0) {
        status = checkStoreName(path);
    }
    StoreImage image = {nullptr, 0};
    if (status >= 0) {
        status = readImage(path, &image);
    }
    if (status < 0 || image.bytes == nullptr) {
        return status; // a missing store lists as empty
    }
    status = openImage(image.bytes, image.size, false, db);
    if (status >= 0) {
        status = checkSchema(*db);
    }
    if (status < 0) {
        sqlite3_close(*db);
        *db = nullptr;
    }
    return status;
}

} // namespace

NTSTATUS changeStore(bool creates, const std::function<NTSTATUS(sqlite3 *)> &body) {
    startSqlite();
    int timeout = 0;
    NTSTATUS status = storeBusyTimeoutMs(&timeout);
    // One busy timeout bounds the whole call, however often it walks to the store again.
    const struct timespec deadline = writerDeadline(timeout);
    for (int walk = 0; status >= 0; ++walk) {
        status = changeOnce(creates, deadline, body);
        if (status != STATUS_OBJECT_PATH_NOT_FOUND || walk == walksAfterFolderGone) {
            break;
        }
        status = STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS readStore(sqlite3 **db) {
    *db = nullptr;
    return answered([&] { return readInPlace(db); });
}

} // namespace store
