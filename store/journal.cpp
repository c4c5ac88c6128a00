#include "store/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "store/status.h"

namespace store {

namespace {

// A rollback journal as SQLite's file format lays it out: a header padded to a sector, then one
// record a page, its number, its bytes before the transaction, and a checksum.
const unsigned char journalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
const int journalHeaderSize = 28;
// The byte whose write lock is SQLite's RESERVED lock: held by the writer that owns a live
// journal for as long as the journal is there.
const off_t reservedByte = 0x40000001;

bool readAt(int fd, void *bytes, size_t size, off_t at) {
    return pread(fd, bytes, size, at) == static_cast<ssize_t>(size);
}

// Whether the journal holds the store's own page 1 from just before a commit that has not
// finished: a store of ours, whose change counter is the one the store still has, or one less
// where the commit had written page 1 already.
bool holdsOwnFirstPage(int journal, off_t journalSize, const unsigned char store[storeHeaderSize]) {
    unsigned char head[journalHeaderSize];
    if (!readAt(journal, head, sizeof head, 0) || std::memcmp(head, journalMagic, 8) != 0 ||
        isWalHeader(store)) {
        return false;
    }
    const std::uint32_t sector = bigEndian(head + 20);
    const std::uint32_t pageSize = bigEndian(head + 24);
    if (pageSize != pageSizeInHeader(store) || sector < journalHeaderSize || sector > 65536) {
        return false;
    }
    const off_t record = 4 + static_cast<off_t>(pageSize) + 4;
    std::vector<unsigned char> page(storeHeaderSize);
    for (off_t at = sector; at + record <= journalSize; at += record) {
        unsigned char number[4];
        if (!readAt(journal, number, sizeof number, at)) {
            return false;
        }
        if (bigEndian(number) != 1) {
            continue;
        }
        if (!readAt(journal, page.data(), page.size(), at + 4) || !isStoreHeader(page.data())) {
            return false;
        }
        const std::uint32_t before = changeCounterInHeader(page.data());
        const std::uint32_t now = changeCounterInHeader(store);
        return now == before || now == before + 1;
    }
    return false;
}

bool reservedByAnother(int storeFd) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = reservedByte;
    lock.l_len = 1;
    return fcntl(storeFd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

} // namespace

NTSTATUS checkJournal(const std::string &store, int storeFd,
                      const unsigned char header[storeHeaderSize]) {
    const std::string path = store + "-journal";
    struct stat before = {};
    if (lstat(path.c_str(), &before) != 0) {
        return errno == ENOENT ? STATUS_SUCCESS : statusFromErrno(errno);
    }
    if (!S_ISREG(before.st_mode)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const int journal = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (journal < 0) {
        return errno == ENOENT ? STATUS_SUCCESS : statusFromErrno(errno);
    }
    struct stat info = {};
    unsigned char first = 0;
    const bool statted = fstat(journal, &info) == 0;
    if (!statted || !S_ISREG(info.st_mode)) {
        const int error = errno;
        close(journal);
        return statted ? STATUS_OBJECT_TYPE_MISMATCH : statusFromErrno(error);
    }
    const bool safe = info.st_size == 0 || (readAt(journal, &first, 1, 0) && first == 0) ||
                      holdsOwnFirstPage(journal, info.st_size, header);
    close(journal);
    if (safe) {
        return STATUS_SUCCESS;
    }
    // Not one SQLite could roll back into this store, unless it is live: a writer holds the lock
    // it keeps while its journal is there, or had it until a moment ago and has deleted it since.
    struct stat after = {};
    if (reservedByAnother(storeFd) || lstat(path.c_str(), &after) != 0 ||
        after.st_ino != info.st_ino || after.st_dev != info.st_dev) {
        return STATUS_SUCCESS;
    }
    return STATUS_FILE_CORRUPT_ERROR;
}

} // namespace store
