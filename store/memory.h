#pragma once

#include <sqlite3.h>

namespace store {

// SQLite's allocator in this process, given before SQLite starts: the system's, with each block's
// size kept ahead of it, and all blocks together held to a bound, past which SQLite is told there
// is no memory (STATUS_NO_MEMORY). SQLite's own hard heap limit would do the same, but it holds
// only while SQLite keeps its memory statistics, which every allocation pays for under a mutex; a
// count kept here costs a few instructions. The run has one thread.
void useBoundedAllocator();
// The bound while a store of size bytes is open: the image, the image grown by a change (twice its
// size at most, and the old one while it moves), and a fixed part for statements and the schema.
// A hostile file that makes SQLite ask for more, such as a record whose length is a lie or a schema
// that takes many times its length to parse or compute, meets it whatever its size.
void boundMemoryTo(sqlite3_int64 size);

} // namespace store
