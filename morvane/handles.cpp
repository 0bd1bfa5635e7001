/*
 * Ends SQLite connections and statements for their owning pointers, and prepares statements into
 * such an owner.
 */
#include "morvane/handles.h"

#include <sqlite3.h>

namespace morvane {

void sqlite_closer::operator()(sqlite3* db) const
{
    sqlite3_close(db);
}

void stmt_finalizer::operator()(sqlite3_stmt* s) const
{
    sqlite3_finalize(s);
}

sqlite_stmt prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* s = 0;
    // The length -1 reads sql up to its terminating zero.
    if (sqlite3_prepare_v2(db, sql, -1, &s, 0) != SQLITE_OK) {
        sqlite3_finalize(s);
        return sqlite_stmt();
    }
    return sqlite_stmt(s);
}

}
