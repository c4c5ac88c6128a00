#include "store/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "store/ownership.h"
#include "store/status.h"

namespace store {

namespace {

long long nowMs() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A lock file as this store makes it: empty, the caller's or root's, open to no one else, and its
// inode unchanged since it was made. A chmod, a chown or a new link changes its ctime, which
// nothing else of ours does, so a mode put right by hand still tells that others could open it.
bool trustedLock(const struct stat &info) {
    return ownedBySelfOrRoot(info) && (info.st_mode & 077) == 0 &&
           info.st_ctim.tv_sec == info.st_mtim.tv_sec &&
           info.st_ctim.tv_nsec == info.st_mtim.tv_nsec;
}

// Opens the lock file, or makes it.
NTSTATUS openLock(int folder, const std::string &name, int *lock, bool *made) {
    *made = false;
    // Each turn either opens a file or finds one gone or taken away: other runs change the name
    // only by removing a lock they held or one that could not be trusted, which ends.
    for (;;) {
        int fd =
            openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *made = true;
            *lock = fd;
            return STATUS_SUCCESS;
        }
        if (errno != EEXIST) {
            // In a folder that was taken away, nothing can be made.
            return statusFromErrno(errno);
        }
        struct stat found = {};
        if (fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return statusFromErrno(errno);
        }
        if (!S_ISREG(found.st_mode) || found.st_size != 0) {
            return STATUS_OBJECT_TYPE_MISMATCH; // no lock of ours: not touched
        }
        if (!trustedLock(found)) {
            // The store's folder is safe, so no one but the caller and root changes its names.
            if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
                return statusFromErrno(errno);
            }
            continue;
        }
        fd = openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            continue;
        }
        if (fd < 0) {
            return errno == ELOOP ? STATUS_OBJECT_TYPE_MISMATCH : statusFromErrno(errno);
        }
        struct stat opened = {};
        if (fstat(fd, &opened) != 0 || !sameFile(opened, found)) {
            close(fd);
            continue;
        }
        *lock = fd;
        return STATUS_SUCCESS;
    }
}

} // namespace

bool writerLockHeld(int folder, const std::string &lockName, int lock) {
    struct stat held = {};
    struct stat named = {};
    return fstat(lock, &held) == 0 &&
           fstatat(folder, lockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(held, named);
}

NTSTATUS takeWriterLock(int folder, const std::string &lockName, int timeoutMs, int *lock,
                        bool *made) {
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        NTSTATUS status = openLock(folder, lockName, lock, made);
        if (status < 0) {
            return status;
        }
        while (flock(*lock, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                status = statusFromErrno(errno);
                break;
            }
            if (nowMs() >= deadline) {
                status = STATUS_IO_TIMEOUT;
                break;
            }
            const struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        // A change that made the file and failed has taken it away, or another run found it
        // untrusted and made it anew: what is held here no one else sees.
        if (status >= 0 && writerLockHeld(folder, lockName, *lock)) {
            return STATUS_SUCCESS;
        }
        close(*lock);
        // Not held: neither closed again nor taken away by the caller. One this run made but
        // never held is another's now, whose lock it holds.
        *lock = -1;
        *made = false;
        if (status < 0) {
            return status;
        }
    }
}

void releaseWriterLock(int folder, const std::string &lockName, int lock, bool remove) {
    if (remove) {
        unlinkat(folder, lockName.c_str(), 0);
    }
    close(lock);
}

} // namespace store
