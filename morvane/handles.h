#ifndef MORVANE_HANDLES_H
#define MORVANE_HANDLES_H

// Owners of outside resources, so that no early return leaks one. SQLite's
// types are only named here: its header stays with the storage files.

#include <cstdio>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace morvane {

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Closes a file being written and tells whether everything reached it
// (a full disk shows only at the flush or the close).
inline bool close_file(file_ptr& f)
{
    if (!f)
        return false;
    bool ok = std::fflush(f.get()) == 0 && !std::ferror(f.get());
    ok = std::fclose(f.release()) == 0 && ok;
    return ok;
}

// Writes a new file at path through write (a callable taking the FILE*) and
// tells whether all of it reached the file; a failure is reported on stderr.
template <class Writer>
bool write_file(const char* path, Writer write)
{
    file_ptr f(std::fopen(path, "wb"));
    if (!f) {
        std::perror(path);
        return false;
    }
    bool ok = write(f.get());
    ok = close_file(f) && ok;
    if (!ok)
        std::perror(path);
    return ok;
}

struct sqlite_closer {
    void operator()(sqlite3* db) const;
};
using sqlite_db = std::unique_ptr<sqlite3, sqlite_closer>;

struct stmt_finalizer {
    void operator()(sqlite3_stmt* s) const;
};
using sqlite_stmt = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

// A prepared statement, or null with the connection's error left for the caller to report.
sqlite_stmt prepare(sqlite3* db, const char* sql);

}

#endif
