#include "store/image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "store/schema.h"
#include "store/status.h"
#include "store/store_path.h"
#include "store/writer_lock.h"

namespace store {

namespace {

// Memory for a store's image, from SQLite's allocator, which frees or grows it. A large one is
// fresh memory that the read faults in page by page, and those faults cost more than the read:
// where the kernel gives huge pages on request, they are asked for before it is touched.
unsigned char *allocateImage(sqlite3_int64 size) {
    auto *bytes = static_cast<unsigned char *>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
    const auto huge = static_cast<uintptr_t>(2) << 20;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(bytes) + huge - 1) & ~(huge - 1);
    const uintptr_t end =
        (reinterpret_cast<uintptr_t>(bytes) + static_cast<uintptr_t>(size)) & ~(huge - 1);
    if (bytes != nullptr && end > start) {
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    }
    return bytes;
}

// What SQLite may take for a store of any size, for statements and the schema.
const sqlite3_int64 fixedMemory = sqlite3_int64{16} << 20;
// The bytes read first: the header, and the first page of a store of SQLite's usual page size.
const sqlite3_int64 firstBytes = 4096;
// Below this size a store whose schema lies on its first page cannot make SQLite pass the fixed
// part: SQLite parses no more than that page of SQL, checks that no value it reads is longer than
// the file, and keeps only a few at once beside the image and its growth.
const sqlite3_int64 smallStore = sqlite3_int64{1} << 20;

// SQLite's whole working set for a store of size bytes: the image, the image grown by a change
// (twice its size at most, and the old one while it moves), and the fixed part. A hostile file
// that makes SQLite ask for more, such as a schema whose SQL takes many times its length to parse,
// is answered STATUS_NO_MEMORY rather than taking the machine's memory. The limit holds only where
// SQLite counts its memory, which every allocation pays for, a start-up's parse of the schema most:
// counted only where needed, from then on for the whole run.
void limitMemoryTo(sqlite3_int64 size, bool needed) {
    static bool counted = false;
    if (needed && !counted) {
        counted = true;
        // Taken only before SQLite starts: once started, as by a first call of this run, no
        // connection is open between calls, and SQLite is started again.
        if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) != SQLITE_OK) {
            sqlite3_shutdown();
            sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
        }
    }
    sqlite3_hard_heap_limit64(fixedMemory + 4 * size);
}

// A file size limit (ulimit -f) answers a write that passes it with EFBIG once its signal is
// ignored, rather than ending the process with its -new file left behind.
NTSTATUS writeAll(int fd, const unsigned char *bytes, sqlite3_int64 size) {
    struct sigaction ignore = {};
    struct sigaction before = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &before);
    NTSTATUS status = STATUS_SUCCESS;
    while (status >= 0 && size > 0) {
        const ssize_t written = write(fd, bytes, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            status = statusFromErrno(errno);
            break;
        }
        bytes += written;
        size -= written;
    }
    sigaction(SIGXFSZ, &before, nullptr);
    return status;
}

// Whether name in folder still leads to the file that made describes.
bool stillNamed(int folder, const std::string &name, const struct stat &made) {
    struct stat named = {};
    return fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == made.st_dev && named.st_ino == made.st_ino;
}

// Reads size bytes at offset of fd into bytes; a file that ends first was cut short while it was
// read, by no writer of ours.
NTSTATUS readAt(int fd, unsigned char *bytes, sqlite3_int64 size, sqlite3_int64 offset) {
    sqlite3_int64 done = 0;
    while (done < size) {
        const ssize_t got =
            pread(fd, bytes + done, static_cast<size_t>(size - done), offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return statusFromErrno(errno);
        }
        if (got == 0) {
            return STATUS_FILE_CORRUPT_ERROR;
        }
        done += got;
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS readStoreImage(int fd, const struct stat &info, StoreImage *image) {
    *image = {nullptr, 0};
    const NTSTATUS type = statusFromFileType(info.st_mode);
    if (type < 0) {
        return type;
    }
    if (info.st_size < storeHeaderSize || info.st_size > largestStore) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // The header and first page first: a file that is not a store of ours is never read whole.
    unsigned char first[firstBytes];
    const sqlite3_int64 firstRead = info.st_size < firstBytes ? info.st_size : firstBytes;
    NTSTATUS status = readAt(fd, first, firstRead, 0);
    if (status >= 0) {
        status = checkStoreHeader(first, info.st_size);
    }
    if (status < 0) {
        return status;
    }
    limitMemoryTo(info.st_size, info.st_size >= smallStore || !schemaOnFirstPage(first, firstRead));
    unsigned char *bytes = allocateImage(info.st_size);
    if (bytes == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::memcpy(bytes, first, static_cast<size_t>(firstRead));
    status = readAt(fd, bytes + firstRead, info.st_size - firstRead, firstRead);
    if (status < 0) {
        sqlite3_free(bytes);
        return status;
    }
    *image = {bytes, info.st_size};
    return STATUS_SUCCESS;
}

NTSTATUS reopenForReading(int where, const char *path, struct stat *info, int *fd) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", where);
    *fd = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (*fd < 0 && errno == ENOENT) {
        *fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (*fd < 0) {
            // Taken away since: as though it had been missing from the start.
            return errno == ENOENT ? STATUS_SUCCESS : statusFromErrno(errno);
        }
        NTSTATUS status =
            fstat(*fd, info) == 0 ? statusFromFileType(info->st_mode) : statusFromErrno(errno);
        if (status < 0) {
            close(*fd);
            *fd = -1;
        }
        return status;
    }
    return *fd >= 0 ? STATUS_SUCCESS : statusFromErrno(errno);
}

NTSTATUS replaceStore(const StoreFolder &where, int lock, const unsigned char *bytes,
                      sqlite3_int64 size, uid_t owner, gid_t group, mode_t mode, bool *inPlace) {
    *inPlace = false;
    const int folder = where.fd;
    const std::string &draft = where.draftName;
    const int fd =
        openat(folder, draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    // What it is, before anything can fail: only this file is taken away again.
    struct stat made = {};
    NTSTATUS status = fstat(fd, &made) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    if (status < 0) {
        unlinkat(folder, draft.c_str(), 0); // just made, and not yet known to anyone else
        close(fd);
        return status;
    }
    status = writeAll(fd, bytes, size);
    // Owner first: changing it clears the set-id bits a mode may hold.
    if (status >= 0 && (made.st_uid != owner || made.st_gid != group) &&
        fchown(fd, owner, group) != 0) {
        status = statusFromErrno(errno);
    }
    if (status >= 0 && fchmod(fd, mode) != 0) {
        status = statusFromErrno(errno);
    }
    if (status >= 0 && fsync(fd) != 0) {
        status = statusFromErrno(errno);
    }
    // As late as can be before the rename: the lock is still this run's, and the new file still
    // the one it wrote, not another's that took the lock from it.
    if (status >= 0 &&
        (!writerLockHeld(folder, where.lockName, lock) || !stillNamed(folder, draft, made))) {
        status = STATUS_LOCK_NOT_GRANTED;
    }
    if (status >= 0 && renameat(folder, draft.c_str(), folder, where.name.c_str()) != 0) {
        status = statusFromErrno(errno);
    }
    // The new file goes, where it is still this run's: after STATUS_LOCK_NOT_GRANTED the name may
    // be the next holder's.
    if (status < 0 && stillNamed(folder, draft, made)) {
        unlinkat(folder, draft.c_str(), 0);
    }
    close(fd);
    if (status < 0) {
        return status;
    }
    *inPlace = true;
    return syncFolder(folder);
}

} // namespace store
