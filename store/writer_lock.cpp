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

std::string lockName(const std::string &store) {
    return store + "-lock";
}

long long nowMs() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Opens the lock file, or makes it; one that another account owns, or that is not a plain file,
// is not used. One others may open is closed to them.
NTSTATUS openLock(int folder, const std::string &name, int *lock, bool *made) {
    *made = false;
    int fd = -1;
    // Another run may take the file away between finding it there and opening it: it failed and
    // held it, so there is no one to wait for, and the file is made anew.
    for (int tries = 0; fd < 0 && tries < 8; ++tries) {
        fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *made = true;
        } else if (errno == EEXIST) {
            fd = openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                continue;
            }
        }
        break;
    }
    if (fd < 0) {
        return errno == ELOOP ? STATUS_OBJECT_TYPE_MISMATCH : statusFromErrno(errno);
    }
    struct stat info = {};
    NTSTATUS status = fstat(fd, &info) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    if (status >= 0 && !S_ISREG(info.st_mode)) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    } else if (status >= 0 && !ownedBySelfOrRoot(info)) {
        status = STATUS_INVALID_OWNER;
    } else if (status >= 0 && (info.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
        status = statusFromErrno(errno);
    }
    if (status < 0) {
        // Left in place even where this run made it: another may have opened it since, and only
        // one who holds it may take it away.
        close(fd);
        *made = false;
        return status;
    }
    *lock = fd;
    return STATUS_SUCCESS;
}

// Whether the locked file is still the one of that name: a change that made it and failed takes
// it away, and a run that was waiting on it then holds a lock no one else sees.
bool stillInPlace(int folder, const std::string &name, int lock) {
    struct stat held = {};
    struct stat named = {};
    return fstat(lock, &held) == 0 &&
           fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

NTSTATUS takeWriterLock(int folder, const std::string &store, int timeoutMs, int *lock,
                        bool *made) {
    const std::string name = lockName(store);
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        NTSTATUS status = openLock(folder, name, lock, made);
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
        if (status >= 0 && stillInPlace(folder, name, *lock)) {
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

void releaseWriterLock(int folder, const std::string &store, int lock, bool remove) {
    if (remove) {
        unlinkat(folder, lockName(store).c_str(), 0);
    }
    close(lock);
}

} // namespace store
