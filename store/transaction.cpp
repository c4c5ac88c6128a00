#include "store/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/image.h"
#include "store/legacy.h"
#include "store/location.h"
#include "store/ownership.h"
#include "store/schema.h"
#include "store/statement.h"
#include "store/status.h"
#include "store/store_path.h"
#include "store/writer_lock.h"

namespace store {

namespace {

// Before SQLite's first use: the run has one thread, and its stores live in memory, so SQLite's
// mutexes, its memory statistics and its per-connection allocator only cost start-up time.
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

// Leftovers of a store that is gone: an earlier build's journal or WAL, which would be no part
// of a new store made there.
NTSTATUS checkLeftovers(int folder, const std::string &name) {
    for (const char *suffix : {"-journal", "-wal"}) {
        struct stat info = {};
        if (fstatat(folder, (name + suffix).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            return STATUS_FILE_CORRUPT_ERROR;
        }
    }
    return STATUS_SUCCESS;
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

// The store as a change finds it under the lock, converted to the current layout; *db stays
// null where there is none. *info is the file's, whose owner, group and mode its replacement
// keeps.
NTSTATUS loadForChange(const StoreFolder &folder, sqlite3 **db, bool *converted, bool *wal,
                       struct stat *info) {
    *db = nullptr;
    *converted = false;
    const int fd = openat(folder.fd, folder.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT  ? STATUS_SUCCESS
               : errno == ELOOP ? STATUS_INVALID_OWNER
                                : statusFromErrno(errno);
    }
    NTSTATUS status = fstat(fd, info) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    if (status >= 0) {
        status = checkChangeable(folder.fd, folder.name, *info);
    }
    StoreImage image = {nullptr, 0, 0, false};
    if (status >= 0) {
        status = readStoreImage(fd, *info, &image);
    }
    close(fd);
    if (status >= 0 && image.layout < currentLayout) {
        status = recoverEarlierStore(folder.fd, folder.name, &image);
    }
    if (status < 0) {
        sqlite3_free(image.bytes);
        return status;
    }
    if (image.layout < currentLayout) {
        *converted = true;
        *wal = image.wal;
        return openConverted(image.bytes, image.size, image.layout, db);
    }
    status = openImage(image.bytes, image.size, true, db);
    return status >= 0 ? checkSchema(*db, "main", currentLayout) : status;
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

NTSTATUS writeStore(const StoreFolder &folder, sqlite3 *db, const struct stat &info,
                    bool *inPlace) {
    sqlite3_int64 size = 0;
    unsigned char *bytes = sqlite3_serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
    if (bytes == nullptr) {
        return STATUS_NO_MEMORY;
    }
    return replaceStore(folder.fd, folder.name, bytes, size, info.st_uid, info.st_gid,
                        info.st_mode & 07777, inPlace);
}

// Opens the regular file at path for reading, found through a descriptor that only names it:
// a device or a FIFO in the store's place is told by what it is, never opened, since opening
// one can itself act (a FIFO waits for a writer; some devices act on being opened). *where
// keeps naming it, so that it stays the same file while the descriptor is held. *fd is -1
// where there is no file there.
NTSTATUS openForReading(const std::string &path, int *where, int *fd, struct stat *info,
                        bool *replaced) {
    *fd = -1;
    *where = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (*where < 0) {
        const int error = errno;
        struct stat link = {};
        if (error != ENOENT && error != ENOTDIR) {
            return statusFromErrno(error);
        }
        return lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)
                   ? STATUS_OBJECT_NAME_NOT_FOUND // a link to nothing
                   : STATUS_SUCCESS;
    }
    NTSTATUS status =
        fstat(*where, info) == 0 ? statusFromFileType(info->st_mode) : statusFromErrno(errno);
    if (status < 0) {
        return status;
    }
    return reopenForReading(*where, AT_FDCWD, path.c_str(), 0, *info, fd, replaced);
}

// The store at path, read whole through one descriptor; a missing store leaves image empty. An
// earlier build's store is read with what lies beside it, which the change that converts it
// takes away once the new store is in place: *replaced where the path no longer leads to the
// file that was read, since what was beside it may be gone.
NTSTATUS readImage(const std::string &path, StoreImage *image, bool *replaced) {
    *image = {nullptr, 0, 0, false};
    *replaced = false;
    int where = -1;
    int fd = -1;
    struct stat info = {};
    NTSTATUS status = openForReading(path, &where, &fd, &info, replaced);
    if (status >= 0 && fd >= 0) {
        status = readStoreImage(fd, info, image);
    }
    if (fd >= 0) {
        close(fd);
    }
    if (status >= 0 && image->bytes != nullptr && image->layout < currentLayout) {
        // Its companions lie beside the file itself, where it really is.
        char real[PATH_MAX];
        struct stat now = {};
        status = realpath(path.c_str(), real) != nullptr
                     ? recoverEarlierStore(AT_FDCWD, real, image)
                     : statusFromErrno(errno);
        *replaced = status >= 0 && (stat(real, &now) != 0 || now.st_dev != info.st_dev ||
                                    now.st_ino != info.st_ino);
    }
    if (where >= 0) {
        close(where);
    }
    if (status < 0) {
        sqlite3_free(image->bytes);
        *image = {nullptr, 0, 0, false};
    }
    return status;
}

} // namespace

NTSTATUS changeStore(bool creates, const std::function<NTSTATUS(sqlite3 *)> &body) {
    startSqlite();
    int timeout = 0;
    NTSTATUS status = storeBusyTimeoutMs(&timeout);
    if (status < 0) {
        return status;
    }
    StoreFolder folder = {-1, std::string(), false, false, {}};
    status = openStoreFolder(storePath(), creates, &folder);
    if (status >= 0 && folder.storeMissing && !creates) {
        status = STATUS_NOT_FOUND; // nothing to change, and nothing made
    }
    if (status >= 0 && folder.storeMissing) {
        status = checkLeftovers(folder.fd, folder.name);
    }
    int lock = -1;
    bool madeLock = false;
    if (status >= 0) {
        status = takeWriterLock(folder.fd, folder.name, timeout, &lock, &madeLock);
    }
    sqlite3 *db = nullptr;
    bool converted = false;
    bool wal = false;
    bool made = false;
    // A new store is the caller's, readable by all, as a file made by hand would be.
    struct stat info = {};
    info.st_uid = geteuid();
    info.st_gid = static_cast<gid_t>(-1); // the group the folder gives it
    info.st_mode = 0644;
    if (status >= 0) {
        removeDraft(folder.fd, folder.name);
        status = loadForChange(folder, &db, &converted, &wal, &info);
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
    if (status >= 0 && (changed || converted || made)) {
        status = writeStore(folder, db, info, &inPlace);
    }
    // Synced once more where anything went: a power cut must not bring a WAL back beside the
    // new store, for another SQLite to apply.
    if (status >= 0 && inPlace && removeEarlierCompanions(folder.fd, folder.name, converted, wal)) {
        syncFolder(folder.fd);
    }
    sqlite3_close(db);
    // A change that failed leaves nothing it made: not the store of a first one, even where it
    // was put in place before its folder could not be synced, nor the lock, nor the folders.
    const bool undo = status < 0;
    if (undo && made && inPlace) {
        unlinkat(folder.fd, folder.name.c_str(), 0);
        syncFolder(folder.fd);
    }
    if (lock >= 0) {
        releaseWriterLock(folder.fd, folder.name, lock, status < 0 && madeLock);
    }
    closeStoreFolder(&folder, undo);
    return status;
}

NTSTATUS readStore(sqlite3 **db) {
    startSqlite();
    *db = nullptr;
    int timeout = 0;
    NTSTATUS status = storeBusyTimeoutMs(&timeout);
    const std::string path = storePath();
    if (status >= 0) {
        status = checkStoreName(path);
    }
    StoreImage image = {nullptr, 0, 0, false};
    bool replaced = true;
    // Once more where an earlier build's store was converted while it was read: the new store
    // has nothing beside it to miss. A conversion happens once, so this ends.
    for (int tries = 0; status >= 0 && replaced && tries < 4; ++tries) {
        sqlite3_free(image.bytes);
        status = readImage(path, &image, &replaced);
    }
    if (status < 0 || image.bytes == nullptr) {
        sqlite3_free(image.bytes);
        return status; // a missing store lists as empty
    }
    status = openImage(image.bytes, image.size, false, db);
    if (status >= 0) {
        status = checkSchema(*db, "main", image.layout);
    }
    if (status < 0) {
        sqlite3_close(*db);
        *db = nullptr;
    }
    return status;
}

} // namespace store
