#include "store/writer_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// A lock as a change makes it: the caller's or root's, and open to no one else.
bool closedToOthers(const struct stat &info) {
    return ownedBySelfOrRoot(info) && (info.st_mode & 077) == 0;
}

// Opens the lock file, or makes it, 0600 whatever the umask: a umask that took the owner's own
// bits would make it a lock no later change could open.
NTSTATUS openLock(int folder, const std::string &name, int *lock, bool *made) {
    *made = false;
    // Each turn opens a file or finds one gone: other runs change the name only by removing a
    // lock they held, which ends.
    for (;;) {
        int fd =
            openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (fchmod(fd, 0600) != 0) {
                const int error = errno;
                unlinkat(folder, name.c_str(), 0);
                close(fd);
                return statusFromErrno(error);
            }
            *made = true;
            *lock = fd;
            return STATUS_SUCCESS;
        }
        if (errno != EEXIST) {
            // In a folder that was taken away, nothing can be made.
            return statusFromErrno(errno);
        }
        // Told by what it is before it is opened: opening a device can itself act.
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

// Whether the lock that keeps this run out of fd's file is held by a process of another account
// than root and the caller: no change of ours, only one that opened the file while its mode let
// it, to hold changes up. A record lock, unlike flock, says who holds it. Where that cannot be
// told (no /proc, a process of another PID namespace), the holder is taken for a writer.
bool heldByAnotherAccount(int fd) {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0) {
        return false;
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(probe.l_pid));
    FILE *status = std::fopen(path, "re");
    if (status == nullptr) {
        return false;
    }
    long effective = -1;
    char line[256];
    long real = 0;
    while (effective < 0 && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Uid:\t%ld\t%ld", &real, &effective) != 2) {
            effective = -1;
        }
    }
    std::fclose(status);
    return effective > 0 && static_cast<uid_t>(effective) != geteuid();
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
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        bool replace = false;
        while (fcntl(*lock, F_SETLK, &whole) != 0) {
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                status = statusFromErrno(errno);
                break;
            }
            if (heldByAnotherAccount(*lock)) {
                replace = true; // no writer is inside: the file goes, and its holder with it
                break;
            }
            if (nowMs() >= deadline) {
                status = STATUS_IO_TIMEOUT;
                break;
            }
            const struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        // A change that made the file and failed has taken it away, or another run made it
        // anew: what is held here no one else sees.
        const bool named = status >= 0 && writerLockHeld(folder, lockName, *lock);
        struct stat info = {};
        if (named && !replace && fstat(*lock, &info) == 0 && closedToOthers(info)) {
            return STATUS_SUCCESS;
        }
        // Held here, or by no writer, but one others could open and hold: made anew, closed to
        // them. A run waiting on it finds it gone once it holds it, and comes to the new one.
        if (named && unlinkat(folder, lockName.c_str(), 0) != 0 && errno != ENOENT) {
            status = statusFromErrno(errno);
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
    // Only while the name is still this lock's: another may have made it anew since.
    if (remove && writerLockHeld(folder, lockName, lock)) {
        unlinkat(folder, lockName.c_str(), 0);
    }
    close(lock);
}

} // namespace store
