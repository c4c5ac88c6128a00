#include "store/image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "store/memory.h"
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
    // The header first: a file that is not a store of ours is never read whole.
    unsigned char header[storeHeaderSize];
    NTSTATUS status = readAt(fd, header, storeHeaderSize, 0);
    if (status >= 0) {
        status = checkStoreHeader(header, info.st_size);
    }
    if (status < 0) {
        return status;
    }
    boundMemoryTo(info.st_size);
    unsigned char *bytes = allocateImage(info.st_size);
    if (bytes == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::memcpy(bytes, header, storeHeaderSize);
    status = readAt(fd, bytes + storeHeaderSize, info.st_size - storeHeaderSize, storeHeaderSize);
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
    // As late as can be before the rename.
    if (status >= 0) {
        status = confirmWriter(where, lock, fd);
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
