#include "store/writer_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "store/ownership.h"
#include "store/status.h"

namespace store {

namespace {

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

// Whether what is found at the lock's name is a lock of ours: an empty regular file of one link
// (a second name would let a process's record lock, or a clean-up through that name, act on it
// unseen), the caller's or root's, which no one else may open. Anything else is left alone.
NTSTATUS lockFileStatus(const struct stat &info) {
    if (!S_ISREG(info.st_mode) || info.st_size != 0 || info.st_nlink != 1) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return ownedBySelfOrRoot(info) && (info.st_mode & 077) == 0 ? STATUS_SUCCESS
                                                                : STATUS_INVALID_OWNER;
}

// A lock of the open file description, not of the process: no other descriptor's close, in this
// process or another, lets it go.
int lockWhole(int fd, int command) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, command, &whole);
}

// Whether a SIGALRM not of the wait's itimer came while it waited.
volatile sig_atomic_t alarmOfAnother = 0;

// The itimer's SIGALRM is the kernel's (SI_KERNEL); any other (kill, sigqueue, a timer the caller
// made) is the caller's, raised again once its handler and mask are back.
void interrupted(int, siginfo_t *info, void *) {
    if (info->si_code != SI_KERNEL) {
        alarmOfAnother = 1;
    }
}

// What a wait changes in the process for its timer, and gives back.
struct Waiting {
    struct sigaction before;
    sigset_t mask;
};

// Arms ITIMER_REAL, whose SIGALRM, handled without SA_RESTART, cuts a blocking lock short at the
// deadline, and again every millisecond after it: a signal that comes just before the wait begins
// does not leave it waiting for good. The tool keeps no itimer of its own, and an itimer needs no
// signal queue entry: unlike timer_create, it cannot fail where RLIMIT_SIGPENDING is used up.
NTSTATUS armAt(const struct timespec &deadline, Waiting *waiting) {
    struct sigaction handler = {};
    handler.sa_sigaction = interrupted;
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGALRM, &handler, &waiting->before);
    sigset_t alarm = {};
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, &waiting->mask);
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left =
        (deadline.tv_sec - now.tv_sec) * 1000000LL + (deadline.tv_nsec - now.tv_nsec) / 1000;
    // A zero it_value would disarm it: a deadline already here is a microsecond away.
    const long long wait = left > 0 ? left : 1;
    struct itimerval when = {};
    when.it_value.tv_sec = static_cast<time_t>(wait / 1000000);
    when.it_value.tv_usec = static_cast<suseconds_t>(wait % 1000000);
    when.it_interval.tv_usec = 1000;
    return setitimer(ITIMER_REAL, &when, nullptr) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
}

// Whether a SIGALRM of another's ends the process as the caller left it (the default action,
// not blocked): then the wait ends with it rather than at the deadline.
bool endsCaller(const Waiting &waiting) {
    return alarmOfAnother && waiting.before.sa_handler == SIG_DFL &&
           !sigismember(&waiting.mask, SIGALRM);
}

// The itimer goes first, while SIGALRM is still unblocked and handled here: one it sent meanwhile
// has been handled by the time setitimer returns, so none is left for the caller's handler or
// mask. Then the mask and the handler come back, in that order, and a SIGALRM of another's is
// raised again to act as it would have without the wait.
void disarm(Waiting *waiting) {
    const struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigprocmask(SIG_SETMASK, &waiting->mask, nullptr);
    sigaction(SIGALRM, &waiting->before, nullptr);
    if (alarmOfAnother) {
        alarmOfAnother = 0;
        raise(SIGALRM);
    }
}

bool passed(const struct timespec &deadline) {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Takes the lock on fd, blocking until whoever holds it lets go, so the kernel hands it over at
// once, or until the deadline: STATUS_IO_TIMEOUT. The timer is armed only for the blocking wait,
// so no other call of the change can be cut short by it. *held where another held it at first.
NTSTATUS lockBy(int fd, const struct timespec &deadline, bool *held) {
    *held = false;
    if (lockWhole(fd, F_OFD_SETLK) == 0) {
        return STATUS_SUCCESS;
    }
    if (errno != EAGAIN && errno != EACCES) {
        return statusFromErrno(errno);
    }
    *held = true;
    if (passed(deadline)) {
        return STATUS_IO_TIMEOUT;
    }
    Waiting waiting = {};
    NTSTATUS status = armAt(deadline, &waiting);
    while (status >= 0 && lockWhole(fd, F_OFD_SETLKW) != 0) {
        if (errno != EINTR) {
            status = statusFromErrno(errno);
        } else if (passed(deadline) || endsCaller(waiting)) {
            status = STATUS_IO_TIMEOUT;
        }
    }
    disarm(&waiting);
    return status;
}

// Opens the lock file, or makes it, 0600 whatever the umask: a umask that took the owner's own
// bits would make it a lock no later change could open. Every turn, the one after a name that
// went meanwhile too, is bounded by the deadline.
NTSTATUS openLock(int folder, const std::string &name, const struct timespec &deadline, int *lock,
                  bool *made) {
    *made = false;
    for (;;) {
        int fd =
            openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 && fchmod(fd, 0600) != 0) {
            const int error = errno;
            // Another may have opened it and hold it already: only while held here is it ours
            // to take away.
            if (lockWhole(fd, F_OFD_SETLK) == 0 && stillNamed(folder, name, fd)) {
                unlinkat(folder, name.c_str(), 0);
            }
            close(fd);
            return statusFromErrno(error);
        }
        if (fd >= 0) {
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
        if (fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
            const NTSTATUS status = lockFileStatus(found);
            if (status < 0) {
                return status; // no lock of ours: not touched
            }
            fd = openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
        if (fd < 0 && errno != ENOENT) {
            return errno == ELOOP ? STATUS_OBJECT_TYPE_MISMATCH : statusFromErrno(errno);
        }
        struct stat opened = {};
        if (fd >= 0 && fstat(fd, &opened) == 0 && sameFile(opened, found) &&
            lockFileStatus(opened) >= 0) {
            *lock = fd;
            return STATUS_SUCCESS;
        }
        if (fd >= 0) {
            close(fd); // another file put there between the look and the open: looked at again
        }
        if (passed(deadline)) {
            return STATUS_IO_TIMEOUT;
        }
    }
}

} // namespace

struct timespec writerDeadline(int timeoutMs) {
    struct timespec deadline = {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

NTSTATUS takeWriterLock(const StoreFolder &folder, const struct timespec &deadline, int *lock,
                        bool *made) {
    *lock = -1;
    for (;;) {
        bool held = false;
        NTSTATUS status = openLock(folder.fd, folder.lockName, deadline, lock, made);
        if (status >= 0) {
            status = lockBy(*lock, deadline, &held);
        }
        // A change that made the file and failed has taken it away, or someone removed or
        // replaced it by hand: what is held here no other change sees, so the name is taken
        // again.
        if (status >= 0 && stillNamed(folder.fd, folder.lockName, *lock)) {
            return STATUS_SUCCESS;
        }
        // A file made here that could not be locked, with no one holding it (a file system that
        // cannot lock): no change can hold it either, and it goes, so that a first change leaves
        // nothing it made.
        if (status < 0 && *made && !held && stillNamed(folder.fd, folder.lockName, *lock)) {
            unlinkat(folder.fd, folder.lockName.c_str(), 0);
        }
        if (*lock >= 0) {
            close(*lock);
        }
        // Not held: neither closed again nor taken away by the caller. One this run made but
        // never held is another's now, whose lock it holds.
        *lock = -1;
        *made = false;
        if (status >= 0 && passed(deadline)) {
            status = STATUS_IO_TIMEOUT;
        }
        if (status < 0) {
            return status;
        }
    }
}

NTSTATUS confirmWriter(const StoreFolder &folder, int lock, int draft) {
    return stillNamed(folder.fd, folder.lockName, lock) &&
                   stillNamed(folder.fd, folder.draftName, draft)
               ? STATUS_SUCCESS
               : STATUS_LOCK_NOT_GRANTED;
}

void releaseWriterLock(int folder, const std::string &lockName, int lock, bool remove) {
    // Only while the name is still this lock's: another may have made it anew since.
    if (remove && stillNamed(folder, lockName, lock)) {
        unlinkat(folder, lockName.c_str(), 0);
    }
    close(lock);
}

} // namespace store
