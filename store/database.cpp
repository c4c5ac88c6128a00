#include "store/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "store/location.h"
#include "store/schema.h"
#include "store/status.h"

namespace {

// Long enough for a crowd of concurrent runs to get through, short enough that a wedged one
// surfaces.
const int busyTimeoutMs = 60000;

std::string folderOf(const std::string &path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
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

void syncFolder(const std::string &folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The new store is built aside and linked into place whole, so no run ever sees it half made and a
// file that appears under the name meanwhile, or was there all along, is never overwritten.
NTSTATUS createStore(const std::string &path) {
    const std::string folder = folderOf(path);
    NTSTATUS status = makeFolders(folder);
    if (status < 0) {
        return status;
    }
    std::string draft = folder + "/.cng-store-XXXXXX";
    const int fd = mkstemp(draft.data());
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    const bool readable = fchmod(fd, 0644) == 0;
    close(fd);

    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(draft.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    status = readable ? statusFromSqlite(db, rc) : STATUS_UNSUCCESSFUL;
    if (status >= 0) {
        status = createSchema(db);
    }
    sqlite3_close(db);
    if (status >= 0 && link(draft.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        status = statusFromErrno(errno);
    }
    unlink(draft.c_str());
    syncFolder(folder);
    return status;
}

NTSTATUS openFile(const std::string &path, int flags, sqlite3 **db) {
    // One connection, one thread: SQLite's own locking of each call buys nothing here.
    const int rc = sqlite3_open_v2(path.c_str(), db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const NTSTATUS status = statusFromSqlite(*db, rc);
        sqlite3_close(*db);
        *db = nullptr;
        return status;
    }
    sqlite3_busy_timeout(*db, busyTimeoutMs);
    return STATUS_SUCCESS;
}

NTSTATUS checkAccess(const std::string &path, int mode) {
    return faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? STATUS_SUCCESS
                                                                    : statusFromErrno(errno);
}

NTSTATUS checkExisting(const std::string &path, const struct stat &info, bool change) {
    if (S_ISDIR(info.st_mode)) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    if (!change) {
        return checkAccess(path, R_OK);
    }
    // A change writes the file and its rollback journal beside it.
    const NTSTATUS status = checkAccess(path, R_OK | W_OK);
    return status < 0 ? status : checkAccess(folderOf(path), W_OK | X_OK);
}

} // namespace

NTSTATUS openStoreForRead(sqlite3 **db) {
    *db = nullptr;
    const std::string path = storePath();
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? STATUS_SUCCESS : statusFromErrno(errno);
    }
    const NTSTATUS status = checkExisting(path, info, false);
    return status < 0 ? status : openFile(path, SQLITE_OPEN_READONLY, db);
}

NTSTATUS openStoreForChange(sqlite3 **db) {
    *db = nullptr;
    const std::string path = storePath();
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return statusFromErrno(errno);
        }
        const NTSTATUS status = createStore(path);
        if (status < 0) {
            return status;
        }
        if (stat(path.c_str(), &info) != 0) {
            return statusFromErrno(errno);
        }
    }
    const NTSTATUS status = checkExisting(path, info, true);
    return status < 0 ? status : openFile(path, SQLITE_OPEN_READWRITE, db);
}

NTSTATUS beginChecked(sqlite3 *db, bool change) {
    const int rc =
        sqlite3_exec(db, change ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return statusFromSqlite(db, rc);
    }
    return checkSchema(db, sqlite3_db_filename(db, "main"));
}

NTSTATUS finish(sqlite3 *db, NTSTATUS status) {
    if (status >= 0) {
        const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        status = statusFromSqlite(db, rc);
    }
    if (status < 0 && !sqlite3_get_autocommit(db)) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return status;
}
