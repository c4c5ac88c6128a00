#include "store/legacy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "store/schema.h"
#include "store/status.h"

namespace store {

namespace {

// SQLite's file format, as its documentation lays it out. A rollback journal: a header padded to
// a sector, then one record a page, its number, its bytes before the transaction and a checksum;
// more headers may follow, each at a sector's start.
const unsigned char journalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
const sqlite3_int64 journalHeaderSize = 28;
const std::uint32_t allRecords = 0xffffffff; // a record count that runs to the journal's end
// A WAL: a header, then frames, each a page's new bytes behind a header of its own, valid while
// their salts are the header's and their running checksum holds.
const std::uint32_t walMagicLittleEndian = 0x377f0682;
const std::uint32_t walMagicBigEndian = 0x377f0683;
const std::uint32_t walVersion = 3007000;
const sqlite3_int64 walHeaderSize = 32;
const sqlite3_int64 walFrameHeaderSize = 24;

bool isJournalMagic(const unsigned char *bytes) {
    return std::memcmp(bytes, journalMagic, sizeof journalMagic) == 0;
}

bool isWalMagic(std::uint32_t magic) {
    return magic == walMagicLittleEndian || magic == walMagicBigEndian;
}

bool isPowerOfTwo(std::uint32_t value, std::uint32_t least, std::uint32_t most) {
    return value >= least && value <= most && (value & (value - 1)) == 0;
}

std::uint32_t littleEndian(const unsigned char *bytes) {
    return static_cast<std::uint32_t>(bytes[3]) << 24 | bytes[2] << 16 | bytes[1] << 8 | bytes[0];
}

// The page SQLite keeps its locks in, which it never writes.
std::uint32_t lockPage(std::uint32_t pageSize) {
    return 0x40000000 / pageSize + 1;
}

// Sets the image's length, the pages it gains zeroed.
NTSTATUS resizeImage(StoreImage *image, sqlite3_int64 size) {
    if (size > largestStore) {
        return STATUS_FILE_CORRUPT_ERROR; // no store of ours was ever so large
    }
    if (size > image->size) {
        auto *grown = static_cast<unsigned char *>(sqlite3_realloc64(image->bytes, size));
        if (grown == nullptr) {
            return STATUS_NO_MEMORY;
        }
        std::memset(grown + image->size, 0, static_cast<size_t>(size - image->size));
        image->bytes = grown;
    }
    image->size = size;
    return STATUS_SUCCESS;
}

NTSTATUS putPage(StoreImage *image, std::uint32_t page, std::uint32_t pageSize,
                 const unsigned char *bytes) {
    const sqlite3_int64 at = static_cast<sqlite3_int64>(page - 1) * pageSize;
    NTSTATUS status = STATUS_SUCCESS;
    if (at + pageSize > image->size) {
        status = resizeImage(image, at + pageSize);
    }
    if (status >= 0) {
        std::memcpy(image->bytes + at, bytes, pageSize);
    }
    return status;
}

// The running checksum of WAL frames: pairs of 32-bit words in the order the magic number gives.
struct WalChecksum {
    std::uint32_t first;
    std::uint32_t second;
};

void addToChecksum(WalChecksum *sum, const unsigned char *bytes, sqlite3_int64 size,
                   bool bigEndianWords) {
    for (sqlite3_int64 at = 0; at + 8 <= size; at += 8) {
        sum->first +=
            (bigEndianWords ? bigEndian(bytes + at) : littleEndian(bytes + at)) + sum->second;
        sum->second += (bigEndianWords ? bigEndian(bytes + at + 4) : littleEndian(bytes + at + 4)) +
                       sum->first;
    }
}

bool checksumIs(const WalChecksum &sum, const unsigned char *stored) {
    return sum.first == bigEndian(stored) && sum.second == bigEndian(stored + 4);
}

// The committed frames of the WAL behind fd, applied to the image as SQLite would read the store:
// the last committed copy of each page, the store as long as the last commit left it. A WAL whose
// header is not whole holds nothing, as SQLite takes it.
NTSTATUS applyWal(StoreImage *image, int fd, sqlite3_int64 size) {
    unsigned char header[walHeaderSize] = {};
    if (size < walHeaderSize) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = readAt(fd, header, walHeaderSize, 0);
    const std::uint32_t magic = bigEndian(header);
    const std::uint32_t pageSize = bigEndian(header + 8);
    WalChecksum sum = {0, 0};
    const bool bigEndianWords = magic == walMagicBigEndian;
    addToChecksum(&sum, header, 24, bigEndianWords);
    if (status < 0 || !isWalMagic(magic) || !isPowerOfTwo(pageSize, 512, 65536) ||
        !checksumIs(sum, header + 24)) {
        return status;
    }
    if (bigEndian(header + 4) != walVersion || pageSize != pageSizeInHeader(image->bytes)) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // Which frames are committed: up to the last valid one that ends a commit.
    const sqlite3_int64 frameSize = walFrameHeaderSize + pageSize;
    std::vector<unsigned char> frame(static_cast<size_t>(frameSize));
    sqlite3_int64 committedEnd = walHeaderSize;
    std::uint32_t committedPages = 0;
    std::uint32_t highestPage = 0; // of the frames so far
    std::uint32_t highestCommitted = 0;
    for (sqlite3_int64 at = walHeaderSize; status >= 0 && at + frameSize <= size; at += frameSize) {
        status = readAt(fd, frame.data(), frameSize, at);
        if (status < 0 || bigEndian(frame.data()) == 0 ||
            std::memcmp(frame.data() + 8, header + 16, 8) != 0) {
            break;
        }
        addToChecksum(&sum, frame.data(), 8, bigEndianWords);
        addToChecksum(&sum, frame.data() + walFrameHeaderSize, pageSize, bigEndianWords);
        if (!checksumIs(sum, frame.data() + 16)) {
            break;
        }
        highestPage = std::max(highestPage, bigEndian(frame.data()));
        if (bigEndian(frame.data() + 4) != 0) {
            committedEnd = at + frameSize;
            committedPages = bigEndian(frame.data() + 4);
            highestCommitted = highestPage;
        }
    }
    // A commit leaves the store no longer than its file or its pages in the WAL make it: one that
    // says more would only add empty pages, and is no store's.
    if (status >= 0 && committedEnd > walHeaderSize &&
        committedPages > std::max<sqlite3_int64>(image->size / pageSize, highestCommitted)) {
        return STATUS_FILE_CORRUPT_ERROR;
    }
    // Then each of them in order, so that a page's last copy is the one kept; one beyond the
    // store's length after the last commit is never seen.
    for (sqlite3_int64 at = walHeaderSize; status >= 0 && at < committedEnd; at += frameSize) {
        status = readAt(fd, frame.data(), frameSize, at);
        if (status >= 0 && bigEndian(frame.data()) <= committedPages) {
            status = putPage(image, bigEndian(frame.data()), pageSize,
                             frame.data() + walFrameHeaderSize);
        }
    }
    if (status >= 0 && committedEnd > walHeaderSize) {
        status = resizeImage(image, static_cast<sqlite3_int64>(committedPages) * pageSize);
    }
    return status;
}

// What a pass over a rollback journal found: the page size it was written with, the store's
// length before the transaction, and page 1 as it was then, where the journal holds it.
struct JournalPass {
    std::uint32_t pageSize;
    std::uint32_t pagesBefore;
    std::uint32_t records;     // valid ones, of every segment
    std::uint32_t highestPage; // of those
    std::vector<unsigned char> firstPage;
};

// One pass over the journal behind fd, as SQLite plays one back: each valid record in order, to
// the first that is not, of every segment. With image, the records' pages are put back in it
// and it is cut to its length before the transaction; without, the pass only reads.
NTSTATUS passOverJournal(int fd, sqlite3_int64 size, JournalPass *pass, StoreImage *image) {
    unsigned char header[journalHeaderSize];
    pass->records = 0;
    pass->highestPage = 0;
    if (size < journalHeaderSize) {
        return STATUS_SUCCESS; // no header: SQLite plays back nothing
    }
    NTSTATUS status = readAt(fd, header, journalHeaderSize, 0);
    if (status < 0 || !isJournalMagic(header)) {
        return status;
    }
    const std::uint32_t sector = bigEndian(header + 20);
    pass->pageSize = bigEndian(header + 24);
    pass->pagesBefore = bigEndian(header + 16);
    if (!isPowerOfTwo(pass->pageSize, 512, 65536) || !isPowerOfTwo(sector, 32, 65536)) {
        pass->pageSize = 0; // a header SQLite would not play back
        return STATUS_SUCCESS;
    }
    // Cut to the length before first, as SQLite does: a record beyond it is never put back.
    if (image != nullptr) {
        status = resizeImage(image, static_cast<sqlite3_int64>(pass->pagesBefore) * pass->pageSize);
    }
    const sqlite3_int64 recordSize = 4 + static_cast<sqlite3_int64>(pass->pageSize) + 4;
    std::vector<unsigned char> record(static_cast<size_t>(recordSize));
    sqlite3_int64 headerAt = 0;
    bool ended = false;
    while (status >= 0 && !ended) {
        std::uint32_t records = bigEndian(header + 8);
        const std::uint32_t nonce = bigEndian(header + 12);
        sqlite3_int64 at = headerAt + sector;
        // Records that run to the end: written without syncs, and no header follows them.
        const bool toTheEnd = records == allRecords;
        if (toTheEnd) {
            records = static_cast<std::uint32_t>(at < size ? (size - at) / recordSize : 0);
        }
        for (std::uint32_t i = 0; status >= 0 && !ended && i < records; ++i, at += recordSize) {
            if (at + recordSize > size) {
                ended = true;
                break;
            }
            status = readAt(fd, record.data(), recordSize, at);
            const std::uint32_t page = status >= 0 ? bigEndian(record.data()) : 0;
            const unsigned char *bytes = record.data() + 4;
            if (status >= 0 && page > pass->pagesBefore && page != lockPage(pass->pageSize)) {
                continue; // beyond the store as it was: skipped before its checksum is read
            }
            std::uint32_t sum = nonce;
            for (int x = static_cast<int>(pass->pageSize) - 200; x > 0; x -= 200) {
                sum += bytes[x];
            }
            if (status < 0 || page == 0 || page == lockPage(pass->pageSize) ||
                sum != bigEndian(bytes + pass->pageSize)) {
                ended = true;
                break;
            }
            ++pass->records;
            pass->highestPage = std::max(pass->highestPage, page);
            if (page == 1 && pass->firstPage.empty()) {
                pass->firstPage.assign(bytes, bytes + pass->pageSize);
            }
            if (image != nullptr) {
                status = putPage(image, page, pass->pageSize, bytes);
            }
        }
        // The next header, at the next sector's start, if there is one.
        headerAt = (at + sector - 1) / sector * sector;
        if (status >= 0 && !ended && !toTheEnd && headerAt + sector <= size) {
            status = readAt(fd, header, journalHeaderSize, headerAt);
            // Its sizes are the first header's, whatever it says, as SQLite reads them.
            ended = status < 0 || !isJournalMagic(header);
        } else {
            ended = true;
        }
    }
    return status;
}

// A journal of several databases' transaction ends with the name of a super-journal, which
// SQLite opens and deletes; no build of ours ever wrote one.
NTSTATUS namesSuperJournal(int fd, sqlite3_int64 size, bool *names) {
    unsigned char end[8];
    *names = false;
    if (size < journalHeaderSize + 8) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = readAt(fd, end, 8, size - 8);
    *names = status >= 0 && isJournalMagic(end);
    return status;
}

// Whether the journal is this store's own, from a commit of it that did not finish: it holds the
// store's page 1 as it was before, and the store's page 1 is that page still, or that page as
// the commit rewrote it, its change counter one more and the rest of its header the same.
bool isOwnJournal(const JournalPass &pass, const StoreImage &image) {
    const std::vector<unsigned char> &before = pass.firstPage;
    if (before.size() != pass.pageSize || pass.pageSize != pageSizeInHeader(image.bytes) ||
        image.size < pass.pageSize || !isStoreHeader(before.data())) {
        return false;
    }
    const std::uint32_t was = changeCounterInHeader(before.data());
    const std::uint32_t is = changeCounterInHeader(image.bytes);
    if (is == was) {
        return std::memcmp(before.data(), image.bytes, pass.pageSize) == 0;
    }
    // What a commit leaves as it was: the format, and the settings after the counts it keeps. The
    // journal mode it may change, as an earlier build's switch out of WAL mode did.
    return is == was + 1 && std::memcmp(before.data(), image.bytes, 18) == 0 &&
           std::memcmp(before.data() + 20, image.bytes + 20, 4) == 0 &&
           std::memcmp(before.data() + 44, image.bytes + 44, 16) == 0 &&
           std::memcmp(before.data() + 64, image.bytes + 64, 28) == 0;
}

NTSTATUS rollBackJournal(StoreImage *image, int fd, sqlite3_int64 size) {
    unsigned char first = 0;
    NTSTATUS status = size > 0 ? readAt(fd, &first, 1, 0) : STATUS_SUCCESS;
    if (status < 0 || size == 0 || first == 0) {
        return status; // committed: emptied or zeroed, nothing to roll back
    }
    bool super = false;
    status = namesSuperJournal(fd, size, &super);
    JournalPass pass = {0, 0, 0, 0, {}};
    if (status >= 0) {
        status = super ? STATUS_FILE_CORRUPT_ERROR : passOverJournal(fd, size, &pass, nullptr);
    }
    // No header, or no record yet: a change cut before its journal was synced, which it is
    // before the store is written. Nothing to put back, and a journal that could be any store's
    // is no length to cut this one to.
    if (status >= 0 && (pass.pageSize == 0 || pass.records == 0)) {
        return STATUS_SUCCESS;
    }
    // The store it gives back is no longer than its file or the journal's pages make it.
    if (status >= 0 && (!isOwnJournal(pass, *image) ||
                        pass.pagesBefore > std::max<sqlite3_int64>(image->size / pass.pageSize,
                                                                   pass.highestPage))) {
        status = STATUS_FILE_CORRUPT_ERROR;
    }
    return status < 0 ? status : passOverJournal(fd, size, &pass, image);
}

// What a companion must begin with to be taken away: anything, or what SQLite would act on.
enum class Holding { anything, wal, journal };

// Takes the regular file companion in folder away where it holds what it must; whether it did.
bool removeCompanion(int folder, const std::string &companion, Holding holding) {
    int fd = -1;
    sqlite3_int64 size = 0;
    bool missing = false;
    if (openCompanion(folder, companion, &fd, &size, &missing) < 0 || missing) {
        return false;
    }
    unsigned char start[8] = {};
    const bool read = size >= 8 && readAt(fd, start, 8, 0) >= 0;
    close(fd);
    const std::uint32_t magic = bigEndian(start);
    const bool remove = holding == Holding::anything ||
                        (holding == Holding::wal && read && isWalMagic(magic)) ||
                        (holding == Holding::journal && read && isJournalMagic(start));
    return remove && unlinkat(folder, companion.c_str(), 0) == 0;
}

} // namespace

NTSTATUS recoverEarlierStore(int folder, const std::string &name, StoreImage *image) {
    int fd = -1;
    sqlite3_int64 size = 0;
    bool missing = false;
    NTSTATUS status = STATUS_SUCCESS;
    // As SQLite reads it: a hot journal rolled back first, then the WAL of a store in WAL mode,
    // which a rolled-back store can be again (an earlier build's switch out of WAL mode, cut
    // before its journal was gone).
    if (!image->wal) {
        status = openCompanion(folder, name + "-journal", &fd, &size, &missing);
        if (status >= 0 && !missing) {
            status = rollBackJournal(image, fd, size);
            close(fd);
        }
    }
    if (status >= 0 && image->size >= storeHeaderSize && isWalHeader(image->bytes)) {
        image->wal = true;
        status = openCompanion(folder, name + "-wal", &fd, &size, &missing);
        if (status >= 0 && !missing) {
            status = applyWal(image, fd, size);
            close(fd);
        }
    }
    if (status >= 0 && (image->size < storeHeaderSize || !isStoreHeader(image->bytes))) {
        status = STATUS_FILE_CORRUPT_ERROR;
    }
    if (status >= 0) {
        image->layout = layoutInHeader(image->bytes);
    }
    return status;
}

bool removeEarlierCompanions(int folder, const std::string &name, bool converted, bool wal) {
    // Those of the form converted, whatever they hold; otherwise a WAL or a hot journal that a
    // conversion cut short left, which any SQLite that opened the store would apply to it.
    const bool walGone =
        removeCompanion(folder, name + "-wal", converted && wal ? Holding::anything : Holding::wal);
    bool indexGone = false;
    if (walGone || (converted && wal)) {
        indexGone = removeCompanion(folder, name + "-shm", Holding::anything);
    }
    const bool journalGone = removeCompanion(
        folder, name + "-journal", converted && !wal ? Holding::anything : Holding::journal);
    return walGone || indexGone || journalGone;
}

} // namespace store
