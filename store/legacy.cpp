#include "store/legacy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/schema.h"
#include "store/status.h"

namespace store {

namespace {

// A rollback journal as SQLite's file format lays it out: a header padded to a sector, then one
// record a page, its number, its bytes before the transaction, and a checksum.
const unsigned char journalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
const sqlite3_int64 journalHeaderSize = 28;

// A journal SQLite would roll back: not empty and not zeroed.
bool isHot(const unsigned char *journal, sqlite3_int64 size) {
    return size > 0 && journal[0] != 0;
}

// Whether the journal holds the store's own page 1 from just before a commit that did not
// finish: a store of ours whose change counter is the store's, or one less where the commit had
// written page 1 already.
bool holdsOwnFirstPage(const unsigned char *journal, sqlite3_int64 size,
                       const unsigned char *store) {
    if (size < journalHeaderSize || std::memcmp(journal, journalMagic, 8) != 0) {
        return false;
    }
    const std::uint32_t sector = bigEndian(journal + 20);
    const std::uint32_t pageSize = bigEndian(journal + 24);
    if (pageSize != pageSizeInHeader(store) || sector < journalHeaderSize || sector > 65536) {
        return false;
    }
    const sqlite3_int64 record = 4 + static_cast<sqlite3_int64>(pageSize) + 4;
    for (sqlite3_int64 at = sector; at + record <= size; at += record) {
        if (bigEndian(journal + at) != 1) {
            continue;
        }
        const unsigned char *page = journal + at + 4;
        const std::uint32_t before = changeCounterInHeader(page);
        const std::uint32_t now = changeCounterInHeader(store);
        return isStoreHeader(page) && (now == before || now == before + 1);
    }
    return false;
}

NTSTATUS writeFile(int folder, const char *name, const unsigned char *bytes, sqlite3_int64 size) {
    const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    NTSTATUS status = STATUS_SUCCESS;
    while (status >= 0 && size > 0) {
        const ssize_t written = write(fd, bytes, static_cast<size_t>(size));
        if (written < 0 && errno != EINTR) {
            status = statusFromErrno(errno);
        } else if (written > 0) {
            bytes += written;
            size -= written;
        }
    }
    close(fd);
    return status;
}

// Lets SQLite recover the store from copies of it and of what lies beside it, and reads the
// result back into the image. Exclusive locking keeps a WAL's index in the connection's own
// memory: no index file is made or mapped.
NTSTATUS recoverFromCopies(StoreImage *image, const char *suffix, const unsigned char *companion,
                           sqlite3_int64 companionSize) {
    char folderName[] = "/tmp/cng-store-XXXXXX";
    if (mkdtemp(folderName) == nullptr) {
        return statusFromErrno(errno);
    }
    const int folder = open(folderName, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string companionName = std::string("store") + suffix;
    NTSTATUS status = folder >= 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    if (status >= 0) {
        status = writeFile(folder, "store", image->bytes, image->size);
    }
    if (status >= 0) {
        status = writeFile(folder, companionName.c_str(), companion, companionSize);
    }
    sqlite3 *db = nullptr;
    if (status >= 0) {
        const std::string path = std::string(folderName) + "/store";
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA user_version", nullptr,
                              nullptr, nullptr);
        }
        sqlite3_int64 size = 0;
        unsigned char *recovered =
            rc == SQLITE_OK ? sqlite3_serialize(db, "main", &size, 0) : nullptr;
        status = rc != SQLITE_OK        ? statusFromSqlite(db, rc)
                 : recovered == nullptr ? STATUS_NO_MEMORY
                                        : STATUS_SUCCESS;
        if (recovered != nullptr && (size < storeHeaderSize || !isStoreHeader(recovered))) {
            status = STATUS_FILE_CORRUPT_ERROR;
        }
        if (status >= 0) {
            sqlite3_free(image->bytes);
            image->bytes = recovered;
            image->size = size;
            image->layout = layoutInHeader(recovered);
        } else {
            sqlite3_free(recovered);
        }
    }
    sqlite3_close(db);
    if (folder >= 0) {
        for (const char *left : {"store", "store-journal", "store-wal", "store-shm"}) {
            unlinkat(folder, left, 0);
        }
        close(folder);
    }
    rmdir(folderName);
    return status;
}

} // namespace

NTSTATUS recoverEarlierStore(int folder, const std::string &name, StoreImage *image) {
    const char *suffix = image->wal ? "-wal" : "-journal";
    unsigned char *companion = nullptr;
    sqlite3_int64 size = 0;
    bool missing = false;
    NTSTATUS status = readCompanion(folder, name + suffix, &companion, &size, &missing);
    if (status < 0 || missing || size == 0) {
        return status;
    }
    if (!image->wal && !isHot(companion, size)) {
        sqlite3_free(companion);
        return STATUS_SUCCESS;
    }
    if (!image->wal && !holdsOwnFirstPage(companion, size, image->bytes)) {
        sqlite3_free(companion);
        return STATUS_FILE_CORRUPT_ERROR;
    }
    status = recoverFromCopies(image, suffix, companion, size);
    sqlite3_free(companion);
    return status;
}

void removeEarlierCompanions(int folder, const std::string &name, bool wal) {
    for (const char *suffix : {wal ? "-wal" : "-journal", wal ? "-shm" : "-journal"}) {
        struct stat info = {};
        const std::string companion = name + suffix;
        if (fstatat(folder, companion.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            unlinkat(folder, companion.c_str(), 0);
        }
    }
}

} // namespace store
