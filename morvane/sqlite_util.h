#ifndef MORVANE_SQLITE_UTIL_H
#define MORVANE_SQLITE_UTIL_H

// The steps every table reader and writer takes on SQLite: a statement run
// to its end, SQL text run at once, a transaction that rolls back unless
// committed. Each caller keeps its own messages through sql_report.

#include "morvane/handles.h"

#include <cstdio>
#include <functional>

namespace morvane {

// How a failed statement is told: on out (null: not at all), "file:line: "
// when a file is given, then prefix, SQLite's message and a line end.
struct sql_report {
    FILE* out;
    const char* prefix;
    const char* file;
    int line;

    sql_report(FILE* out, const char* prefix, const char* file = nullptr, int line = 0)
        : out(out), prefix(prefix), file(file), line(line)
    {
    }
    // With the connection's last message.
    void operator()(sqlite3* db) const;
};

// Opens (or creates) a database file; a failure is told on stderr as
// "Can't open database: " and SQLite's message.
sqlite_db open_database(const char* path);
// Opens an existing database file read-only; null, with nothing told, when
// it cannot be.
sqlite_db open_database_read_only(const char* path);

// A prepared statement, or null with "Error: ", SQLite's message and a line
// "While compiling: " with the text told on stderr.
sqlite_stmt prepare_reported(sqlite3* db, const char* sql);

// Runs a statement that gives no rows, then resets it and clears its
// bindings: it holds no lock and no bound blob can dangle. A result other
// than SQLITE_DONE is told through failed.
bool step_done(sqlite3_stmt* s, const sql_report& failed);

// Runs SQL text without parameters (one or more statements).
bool exec(sqlite3* db, const char* sql, const sql_report& failed);

// The statements of a transaction ("begin", "commit", "rollback"), run by
// a runner in its owner's way: true when the statement ran, a failure told
// by the runner itself.
enum class tx_step { begin, commit, rollback };
const char* sql_of(tx_step step);
using sql_runner = std::function<bool(tx_step step)>;

// Ends a transaction left open on db, if any: SQLite may have rolled back by
// itself (a full disk, a busy lock).
void rollback_open(sqlite3* db, const sql_runner& run);

// Commits; a failed commit is rolled back, so that later writes do not join
// a transaction that will never be committed.
bool commit_or_rollback(sqlite3* db, const sql_runner& run);

// A transaction begun on construction and rolled back by the destructor
// unless committed. A failed begin leaves nothing to roll back: inside a
// caller's transaction, ours must not end the caller's.
class transaction {
public:
    // Through run: the owner's own way (the object database runs its cached statements).
    transaction(sqlite3* db, sql_runner run);
    // Through exec: a failed begin is told through begin_failed, a failed
    // commit through commit_failed; a rollback is silent.
    transaction(sqlite3* db, const sql_report& begin_failed, const sql_report& commit_failed);
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    bool begun() const { return open; }
    bool commit();

private:
    sqlite3* db;
    sql_runner run;
    bool open;
};

}

#endif
