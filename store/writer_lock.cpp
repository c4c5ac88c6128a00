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

void pause() {
    const struct timespec millisecond = {0, 1000000};
    nanosleep(&millisecond, nullptr);
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name in folder still leads to the file open as fd.
bool stillNamed(int folder, const std::string &name, int fd) {
    struct stat held = {};
    struct stat named = {};
    return fstat(fd, &held) == 0 &&
           fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named);
}

// A lock as a change makes it: the caller's or root's, and open to no one else.
bool closedToOthers(const struct stat &info) {
    return ownedBySelfOrRoot(info) && (info.st_mode & 077) == 0;
}

bool lockWhole(int fd) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &whole) == 0;
}

// The lock on fd's file that keeps a change's out: l_type F_UNLCK where none does. Where it cannot
// be asked, it is as though a change of ours held it.
struct flock holderOf(int fd) {
    struct flock holder = {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &holder) != 0) {
        holder = {};
        holder.l_type = F_WRLCK;
    }
    return holder;
}

// Whether a lock may be a change of ours: a write lock, as ours take no other; of a process, not
// of an open file description (whose l_pid is -1); whose real, effective and saved uids are each
// root's or the caller's, as a setuid program keeps its caller's real one. Where the process
// cannot be seen (another PID namespace gives 0, or there is no /proc), a write lock is taken for
// ours and waited for.
bool mayBeOurs(const struct flock &holder) {
    if (holder.l_type != F_WRLCK || holder.l_pid < 0) {
        return false;
    }
    if (holder.l_pid == 0) {
        return true;
    }
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(holder.l_pid));
    FILE *status = std::fopen(path, "re");
    if (status == nullptr) {
        return true;
    }
    long ids[3] = {-1, -1, -1};
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
        found = std::sscanf(line, "Uid:\t%ld\t%ld\t%ld", &ids[0], &ids[1], &ids[2]) == 3;
    }
    std::fclose(status);
    if (!found) {
        return true;
    }
    for (const long id : ids) {
        if (id != 0 && static_cast<uid_t>(id) != geteuid()) {
            return false;
        }
    }
    return true;
}

// Opens the lock file, or makes it, 0600 whatever the umask: a umask that took the owner's own
// bits would make it a lock no later change could open.
NTSTATUS openLock(int folder, const std::string &name, int *lock, bool *made) {
    *made = false;
    // Each turn opens a file or finds one gone: other runs change the name only by removing a
    // lock they held or by exchanging one, which ends.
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

// Takes away a spare lock that an exchange cut short left: one no change of ours holds.
void removeStaleSpare(const StoreFolder &folder) {
    const int spare = openat(folder.fd, folder.spareLockName.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (spare < 0) {
        return;
    }
    struct stat info = {};
    const struct flock holder = holderOf(spare);
    if (fstat(spare, &info) == 0 && S_ISREG(info.st_mode) &&
        (holder.l_type == F_UNLCK || !mayBeOurs(holder)) &&
        stillNamed(folder.fd, folder.spareLockName, spare)) {
        unlinkat(folder.fd, folder.spareLockName.c_str(), 0);
    }
    close(spare);
}

// Puts a new lock, held here, in the place of the one named: made as the spare, locked, and
// exchanged for it in one rename, so that the name never leads to no lock and a change that looks
// at it sees one or the other. A change of ours that was inside with the one displaced, having
// looked just before, is waited for, so that no two are ever inside at once. *fresh is the new
// lock; -1 where it could not be put there now (another run's exchange under way, a file system
// that cannot exchange), for the caller to wait as for any other holder.
NTSTATUS exchangeLock(const StoreFolder &folder, long long deadline, int *fresh) {
    *fresh = -1;
    const char *spare = folder.spareLockName.c_str();
    const int made =
        openat(folder.fd, spare, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) {
        if (errno != EEXIST) {
            return statusFromErrno(errno);
        }
        removeStaleSpare(folder);
        return STATUS_SUCCESS;
    }
    if (fchmod(made, 0600) != 0 || !lockWhole(made)) {
        const int error = errno;
        unlinkat(folder.fd, spare, 0);
        close(made);
        return statusFromErrno(error);
    }
    if (renameat2(folder.fd, spare, folder.fd, folder.lockName.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        unlinkat(folder.fd, spare, 0);
        close(made);
        // Gone meanwhile, or no exchange here: the caller looks again.
        return error == ENOENT || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP
                   ? STATUS_SUCCESS
                   : statusFromErrno(error);
    }
    // The spare's name now leads to what was displaced.
    const int displaced = openat(folder.fd, spare, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    NTSTATUS status = STATUS_SUCCESS;
    for (; displaced >= 0; pause()) {
        const struct flock holder = holderOf(displaced);
        if (holder.l_type == F_UNLCK || !mayBeOurs(holder)) {
            break;
        }
        if (nowMs() >= deadline) {
            status = STATUS_IO_TIMEOUT;
            break;
        }
    }
    if (status >= 0 && displaced >= 0 && stillNamed(folder.fd, folder.spareLockName, displaced)) {
        unlinkat(folder.fd, spare, 0);
    }
    if (displaced >= 0) {
        close(displaced);
    }
    if (status < 0) {
        close(made); // in place, and free for the next
        return status;
    }
    *fresh = made;
    return STATUS_SUCCESS;
}

} // namespace

bool writerLockHeld(int folder, const std::string &lockName, int lock) {
    return stillNamed(folder, lockName, lock);
}

NTSTATUS takeWriterLock(const StoreFolder &folder, int timeoutMs, int *lock, bool *made) {
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        NTSTATUS status = openLock(folder.fd, folder.lockName, lock, made);
        if (status < 0) {
            return status;
        }
        bool exchange = false;
        while (status >= 0 && !exchange && !lockWhole(*lock)) {
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                status = statusFromErrno(errno);
                break;
            }
            const struct flock holder = holderOf(*lock);
            if (holder.l_type != F_UNLCK && !mayBeOurs(holder)) {
                exchange = true; // held to hold changes up, by no change of ours
            } else if (nowMs() >= deadline) {
                status = STATUS_IO_TIMEOUT;
            } else {
                pause();
            }
        }
        // A change that made the file and failed has taken it away, or another run exchanged
        // it: what is held here no one else sees.
        const bool named = status >= 0 && writerLockHeld(folder.fd, folder.lockName, *lock);
        struct stat info = {};
        if (named && !exchange && fstat(*lock, &info) == 0 && closedToOthers(info)) {
            return STATUS_SUCCESS;
        }
        // Held by no change of ours, or held here but open to others: a new one takes its place.
        int fresh = -1;
        if (named) {
            status = exchangeLock(folder, deadline, &fresh);
        }
        close(*lock);
        // Not held: neither closed again nor taken away by the caller. One this run made but
        // never held is another's now, whose lock it holds.
        *lock = fresh;
        *made = false;
        if (status < 0 || fresh >= 0) {
            return status;
        }
        if (nowMs() >= deadline) {
            return STATUS_IO_TIMEOUT;
        }
        if (exchange) {
            pause(); // another run's exchange under way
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
