#pragma once

#include <sqlite3.h>

#include "platform/cng.h"

// Lays the tables into a new, empty database.
NTSTATUS createSchema(sqlite3 *db);
// Succeeds only for a whole store of ours; anything else is left untouched.
NTSTATUS checkSchema(sqlite3 *db, const char *path);
