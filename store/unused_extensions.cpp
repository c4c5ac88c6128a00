// Debian's SQLite starts FTS3, FTS5, R-Tree, dbstat and its statement table on every connection
// it opens: instructions of every listing, and pages of code and data, spent for nothing.
// The store uses none of them, so the static executable links these in their place and leaves
// out the library's objects that hold them; a file that names one is refused as any unknown
// module is. Where the library keeps them private, as its one-file build does, these go unused.
#include <sqlite3.h>

extern "C" {

int sqlite3Fts3Init(sqlite3 *) {
    return SQLITE_OK;
}

int sqlite3Fts5Init(sqlite3 *) {
    return SQLITE_OK;
}

int sqlite3RtreeInit(sqlite3 *) {
    return SQLITE_OK;
}

int sqlite3DbstatRegister(sqlite3 *) {
    return SQLITE_OK;
}

int sqlite3StmtVtabInit(sqlite3 *) {
    return SQLITE_OK;
}
}
