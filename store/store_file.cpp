#include "store/store_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/journal.h"
#include "store/schema.h"
#include "store/status.h"

namespace store {

namespace {

// The longest companion name SQLite gives a store's files beside it.
const char *const journalSuffix = "-journal";

// SQLite refuses a store whose path leaves no room under its limit for the journal's name.
NTSTATUS checkName(const std::string &path) {
    const std::string::size_type slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        return STATUS_OBJECT_NAME_INVALID;
    }
    size_t length = path.size() + std::strlen(journalSuffix);
    if (path[0] != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr) {
            return statusFromErrno(errno);
        }
        length += std::strlen(here) + 1;
    }
    const sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
    return vfs != nullptr && length > static_cast<size_t>(vfs->mxPathname) ? STATUS_NAME_TOO_LONG
                                                                           : STATUS_SUCCESS;
}

// Whether an account other than the caller and root may write the folder.
bool othersMayWrite(const struct stat &folder) {
    return (folder.st_uid != 0 && folder.st_uid != geteuid()) ||
           (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool ownedBySelfOrRoot(const std::string &path) {
    struct stat info = {};
    return lstat(path.c_str(), &info) == 0 && (info.st_uid == 0 || info.st_uid == geteuid());
}

// The folder and every one above it, none writable by another account. A sticky folder is
// safe above the store when what lies below it is the caller's or root's, or is still to be made
// by the caller (madeBelow, for the first one).
NTSTATUS checkChain(const std::string &first, bool madeBelow) {
    char resolved[PATH_MAX];
    if (realpath(first.c_str(), resolved) == nullptr) {
        return statusFromErrno(errno);
    }
    std::string folder = resolved;
    std::string below;
    for (;;) {
        struct stat info = {};
        if (stat(folder.c_str(), &info) != 0) {
            return statusFromErrno(errno);
        }
        const bool sticky =
            (info.st_mode & S_ISVTX) != 0 && (below.empty() ? madeBelow : ownedBySelfOrRoot(below));
        if (othersMayWrite(info) && !sticky) {
            return STATUS_INVALID_OWNER;
        }
        if (folder == "/") {
            return STATUS_SUCCESS;
        }
        below = folder;
        folder = folderOf(folder);
    }
}

void syncFolder(const std::string &folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// mkdir -p, each folder made added to *made. Folders made here are world-readable whatever the
// umask: the mode is set through the folder made, not through whatever its name leads to by now.
NTSTATUS makeFolders(const std::string &folder, std::vector<std::string> *made) {
    struct stat info = {};
    if (stat(folder.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    if (errno != ENOENT) {
        return statusFromErrno(errno);
    }
    NTSTATUS status = makeFolders(folderOf(folder), made);
    if (status < 0) {
        return status;
    }
    if (mkdir(folder.c_str(), 0755) != 0) {
        return errno == EEXIST ? STATUS_SUCCESS : statusFromErrno(errno);
    }
    made->push_back(folder);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    status = fd >= 0 && fchmod(fd, 0755) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    if (fd >= 0) {
        close(fd);
    }
    syncFolder(folderOf(folder));
    return status;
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

// Gives the nameless file behind fd the name path: *linked, or *taken where a file is there
// already.
NTSTATUS linkNameless(int fd, const std::string &path, bool *taken) {
    if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
        return STATUS_SUCCESS;
    }
    // Linking by descriptor needs a capability; the same through /proc needs none.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (errno != EEXIST && linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return STATUS_SUCCESS;
    }
    *taken = errno == EEXIST;
    return *taken ? STATUS_SUCCESS : statusFromErrno(errno);
}

// The image written to a file with no name, then linked into place: no run sees it half made, a
// file there already is never overwritten, and a run killed meanwhile leaves nothing behind.
NTSTATUS writeNameless(const std::string &folder, const std::string &path,
                       const unsigned char *image, sqlite3_int64 size) {
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    bool taken = false;
    NTSTATUS status = writeAll(fd, image, size);
    if (status >= 0) {
        status = linkNameless(fd, path, &taken);
    }
    close(fd);
    return status;
}

// Where a file system has no nameless files, or will not link one: a named draft, there only
// for a moment.
NTSTATUS writeDraft(const std::string &folder, const std::string &path, const unsigned char *image,
                    sqlite3_int64 size) {
    std::string draft = folder + "/.cng-store-XXXXXX";
    const int fd = mkostemp(draft.data(), O_CLOEXEC);
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    NTSTATUS status = writeAll(fd, image, size);
    if (status >= 0 && link(draft.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        status = statusFromErrno(errno);
    }
    unlink(draft.c_str());
    close(fd);
    return status;
}

// A rollback journal or WAL left beside a store that is gone is no part of a new one: SQLite
// would apply it. The store may have been made by another run meanwhile: *made then.
NTSTATUS checkLeftovers(const std::string &path, bool *made) {
    for (const char *suffix : {journalSuffix, "-wal"}) {
        struct stat info = {};
        if (lstat((path + suffix).c_str(), &info) == 0) {
            *made = stat(path.c_str(), &info) == 0;
            if (!*made) {
                return STATUS_FILE_CORRUPT_ERROR;
            }
        }
    }
    return STATUS_SUCCESS;
}

// What lies beside a store of ours: a WAL only beside one an earlier build kept in WAL mode, and
// never anything but a regular file.
NTSTATUS checkCompanions(const std::string &path, int fd,
                         const unsigned char header[storeHeaderSize]) {
    for (const char *suffix : {"-wal", "-shm"}) {
        struct stat info = {};
        if (lstat((path + suffix).c_str(), &info) != 0) {
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        // SQLite opens a WAL beside a store in rollback mode as that store's own.
        if (!isWalHeader(header) && std::strcmp(suffix, "-wal") == 0) {
            return STATUS_FILE_CORRUPT_ERROR;
        }
    }
    return checkJournal(path, fd, header);
}

} // namespace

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

NTSTATUS locate(const std::string &path, std::string *real, bool *missing) {
    NTSTATUS status = checkName(path);
    if (status < 0) {
        return status;
    }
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
    return checkName(*real);
}

NTSTATUS checkFoldersSafe(const std::string &path) {
    return checkChain(folderOf(path), false);
}

NTSTATUS checkCreatable(const std::string &path) {
    std::string folder = folderOf(path);
    struct stat info = {};
    while (stat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT || folder == "/" || folder == ".") {
            return statusFromErrno(errno);
        }
        folder = folderOf(folder);
    }
    if (!S_ISDIR(info.st_mode)) {
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = checkAccess(folder, W_OK | X_OK);
    // Where the store goes into folders still to be made, the nearest one there is a folder above
    // it; those made are checked again once they are there.
    return status < 0 ? status : checkChain(folder, folder != folderOf(path));
}

NTSTATUS checkStoreFile(const std::string &real, struct stat *info, bool *wal,
                        std::uint32_t *layout) {
    const int fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    unsigned char header[storeHeaderSize];
    ssize_t got = 0;
    const bool regular = fstat(fd, info) == 0 && S_ISREG(info->st_mode);
    if (regular) {
        got = pread(fd, header, sizeof header, 0);
    }
    const int error = errno;
    NTSTATUS status = STATUS_SUCCESS;
    if (!regular) {
        status = STATUS_OBJECT_TYPE_MISMATCH; // swapped for something else since it was looked at
    } else if (got < 0) {
        status = statusFromErrno(error);
    } else if (got != storeHeaderSize || !isStoreHeader(header)) {
        status = STATUS_FILE_CORRUPT_ERROR;
    } else {
        status = checkCompanions(real, fd, header);
    }
    close(fd);
    if (status < 0) {
        return status;
    }
    // With no WAL or journal beside it to finish a commit, a store of ours is exactly as long as
    // its header says: one cut short or with bytes appended is damaged, and SQLite is not let at
    // it. Where one is there, SQLite recovers first and the call's transaction checks the length.
    struct stat beside = {};
    const std::int64_t size = storeSizeInHeader(header);
    if (size >= 0 && size != info->st_size && stat((real + "-wal").c_str(), &beside) != 0 &&
        stat((real + journalSuffix).c_str(), &beside) != 0) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    *wal = isWalHeader(header);
    *layout = layoutInHeader(header);
    return STATUS_SUCCESS;
}

NTSTATUS createStore(const std::string &path) {
    const std::string folder = folderOf(path);
    std::vector<std::string> made;
    NTSTATUS status = makeFolders(folder, &made);
    if (status >= 0) {
        // Folders another run made meanwhile are checked as any store's.
        status = checkFoldersSafe(path);
    }
    bool there = false;
    if (status >= 0) {
        status = checkLeftovers(path, &there);
    }
    unsigned char *image = nullptr;
    sqlite3_int64 size = 0;
    if (status >= 0 && !there) {
        status = buildEmptyStore(&image, &size);
    }
    if (status >= 0 && !there) {
        status = writeNameless(folder, path, image, size);
        if (status < 0 && status != STATUS_DISK_FULL) {
            status = writeDraft(folder, path, image, size);
        }
        syncFolder(folder);
    }
    sqlite3_free(image);
    if (status < 0) {
        // Only what this call made, and only while it is empty: another run may have begun to
        // use it.
        for (auto folderMade = made.rbegin(); folderMade != made.rend(); ++folderMade) {
            rmdir(folderMade->c_str());
        }
    }
    return status;
}

} // namespace store
