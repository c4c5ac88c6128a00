#include "store/image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "store/schema.h"
#include "store/status.h"
#include "store/store_path.h"

namespace store {

namespace {

std::string draftName(const std::string &name) {
    return name + "-new";
}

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

NTSTATUS writeAll(int fd, const unsigned char *bytes, sqlite3_int64 size) {
    while (size > 0) {
        const ssize_t written = write(fd, bytes, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return statusFromErrno(errno);
        }
        bytes += written;
        size -= written;
    }
    return STATUS_SUCCESS;
}

} // namespace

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
            return STATUS_FILE_CORRUPT_ERROR; // cut short while it was read
        }
        done += got;
    }
    return STATUS_SUCCESS;
}

NTSTATUS readStoreImage(int fd, const struct stat &info, StoreImage *image) {
    *image = {nullptr, 0, 0, false};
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
    if (status >= 0 && !isStoreHeader(header)) {
        status = STATUS_FILE_CORRUPT_ERROR;
    }
    const std::uint32_t layout = status >= 0 ? layoutInHeader(header) : 0;
    // A store of this build is never changed in place, so it is exactly as long as its header
    // says; an earlier build's may still have its last commits in a WAL or a journal beside it.
    if (status >= 0 && layout == currentLayout && storeSizeInHeader(header) != info.st_size) {
        status = STATUS_FILE_CORRUPT_ERROR;
    }
    if (status < 0) {
        return status;
    }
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
    *image = {bytes, info.st_size, layout, isWalHeader(bytes)};
    return STATUS_SUCCESS;
}

NTSTATUS reopenForReading(int where, int folder, const char *name, int noFollow,
                          const struct stat &info, int *fd, bool *replaced) {
    *replaced = false;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", where);
    *fd = open(self, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (*fd < 0 && errno == ENOENT) {
        // No /proc here: the name once more, and the file it gives must be the one named.
        struct stat opened = {};
        *fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow);
        if (*fd < 0 && (errno == ENOENT || errno == ELOOP)) {
            *replaced = true;
            return STATUS_SUCCESS;
        }
        if (*fd >= 0 && (fstat(*fd, &opened) != 0 || opened.st_dev != info.st_dev ||
                         opened.st_ino != info.st_ino)) {
            close(*fd);
            *fd = -1;
            *replaced = true;
            return STATUS_SUCCESS;
        }
    }
    return *fd >= 0 ? STATUS_SUCCESS : statusFromErrno(errno);
}

NTSTATUS openCompanion(int folder, const std::string &name, int *fd, sqlite3_int64 *size,
                       bool *missing) {
    *fd = -1;
    *size = 0;
    *missing = false;
    // Named first, not opened: a FIFO, a device or a link is told by what it is.
    const int where = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (where < 0) {
        *missing = errno == ENOENT;
        return *missing ? STATUS_SUCCESS : statusFromErrno(errno);
    }
    struct stat info = {};
    NTSTATUS status = fstat(where, &info) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    if (status >= 0 && !S_ISREG(info.st_mode)) {
        status = STATUS_OBJECT_TYPE_MISMATCH;
    }
    bool replaced = false;
    if (status >= 0) {
        status = reopenForReading(where, folder, name.c_str(), O_NOFOLLOW, info, fd, &replaced);
    }
    close(where);
    if (status >= 0 && replaced) {
        status = STATUS_OBJECT_TYPE_MISMATCH; // what was named there is gone or another now
    }
    if (status < 0) {
        return status;
    }
    *size = info.st_size;
    return STATUS_SUCCESS;
}

NTSTATUS replaceStore(int folder, const std::string &name, const unsigned char *bytes,
                      sqlite3_int64 size, uid_t owner, gid_t group, mode_t mode, bool *inPlace) {
    *inPlace = false;
    const std::string draft = draftName(name);
    const int fd =
        openat(folder, draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    NTSTATUS status = writeAll(fd, bytes, size);
    struct stat made = {};
    if (status >= 0 && fstat(fd, &made) != 0) {
        status = statusFromErrno(errno);
    }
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
    close(fd);
    if (status >= 0 && renameat(folder, draft.c_str(), folder, name.c_str()) != 0) {
        status = statusFromErrno(errno);
    }
    if (status < 0) {
        unlinkat(folder, draft.c_str(), 0);
        return status;
    }
    *inPlace = true;
    return syncFolder(folder);
}

void removeDraft(int folder, const std::string &name) {
    unlinkat(folder, draftName(name).c_str(), 0);
}

} // namespace store
