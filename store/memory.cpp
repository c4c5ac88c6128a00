/*
 * Supplies SQLite's memory functions and keeps one running total across them, so that a request
 * that would take the total past the bound fails as if the system had run out. Each block's
 * rounded size sits in front of it, which lets freeing and resizing correct the total. The bound
 * may move while blocks are in use, as it is tested at each allocation or resize.
 */
#include "store/memory.h"

#include <cstdint>
#include <cstdlib>

namespace store {

namespace {

const sqlite3_int64 fixedMemory = sqlite3_int64{16} << 20;

sqlite3_int64 bound = fixedMemory;
sqlite3_int64 used = 0;

// Blocks are whole multiples of 8 bytes, each after 8 bytes that hold its size, so that what
// follows is aligned as SQLite needs.
sqlite3_int64 roundedUp(int bytes) {
    // 13 gives 20, and clearing the low three bits leaves 16; 16 stays 16. Adding in 64 bits keeps
    // a size near the top of int from overflowing.
    return (static_cast<sqlite3_int64>(bytes) + 7) & ~sqlite3_int64{7};
}

std::int64_t *headerOf(void *block) {
    return static_cast<std::int64_t *>(block) - 1;
}

int sizeOf(void *block) {
    return block == nullptr ? 0 : static_cast<int>(*headerOf(block));
}

void *allocate(int bytes) {
    const sqlite3_int64 size = roundedUp(bytes);
    if (used + size > bound) {
        return nullptr;
    }
    auto *header = static_cast<std::int64_t *>(std::malloc(static_cast<size_t>(size) + 8));
    if (header == nullptr) {
        return nullptr;
    }
    *header = size;
    used += size;
    return header + 1;
}

void release(void *block) {
    if (block != nullptr) {
        used -= *headerOf(block);
        std::free(headerOf(block));
    }
}

void *resize(void *block, int bytes) {
    if (block == nullptr) {
        return allocate(bytes);
    }
    const sqlite3_int64 size = roundedUp(bytes);
    const sqlite3_int64 old = sizeOf(block);
    // The old size comes off first because the block is replaced: growing 16 bytes to 32 needs
    // room for 16 more.
    if (used - old + size > bound) {
        return nullptr;
    }
    auto *header =
        static_cast<std::int64_t *>(std::realloc(headerOf(block), static_cast<size_t>(size) + 8));
    if (header == nullptr) {
        return nullptr; // the old block is still SQLite's, and still counted
    }
    *header = size;
    used += size - old;
    return header + 1;
}

int roundUp(int bytes) {
    return static_cast<int>(roundedUp(bytes));
}

int start(void *) {
    return SQLITE_OK;
}

void stop(void *) {}

} // namespace

void useBoundedAllocator() {
    static const sqlite3_mem_methods methods = {allocate, release, resize, sizeOf,
                                                roundUp,  start,   stop,   nullptr};
    sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
}

void boundMemoryTo(sqlite3_int64 size) {
    // A 1 MiB store gives 16 + 4 = 20 MiB.
    bound = fixedMemory + 4 * size;
}

} // namespace store
