/*
 * Runs SQLite work and reports failures through sql_report, which reads the connection's last
 * message, so a report must come before other calls on that connection. A transaction sends begin,
 * commit and rollback through one sql_runner, and the connection's autocommit state decides
 * whether a rollback is still due.
 */
#include "morvane/sqlite_util.h"

#include <sqlite3.h>

namespace morvane {

void sql_report::operator()(sqlite3* db) const
{
    if (!out)
        return;
    const char* message = db ? sqlite3_errmsg(db) : "out of memory";
    if (file)
        std::fprintf(out, "%s:%d: %s%s\n", file, line, prefix, message);
    else
        std::fprintf(out, "%s%s\n", prefix, message);
}

sqlite_db open_database(const char* path)
{
    sqlite3* raw = 0;
    int rc = sqlite3_open(path, &raw);
    sqlite_db db(raw);
    if (rc != SQLITE_OK) {
        // A failed sqlite3_open usually still yields a handle holding the message, so it is read
        // before the reset closes it.
        sql_report(stderr, "Can't open database: ")(raw);
        db.reset();
    }
    return db;
}

sqlite_db open_database_read_only(const char* path)
{
    sqlite3* raw = 0;
    int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY, 0);
    // The handle is closed whatever the open gave.
    sqlite_db db(raw);
    if (rc != SQLITE_OK)
        db.reset();
    return db;
}

sqlite_stmt prepare_reported(sqlite3* db, const char* sql)
{
    sqlite_stmt s = prepare(db, sql);
    if (!s)
        std::fprintf(stderr, "Error: %s\nWhile compiling: %s\n", sqlite3_errmsg(db), sql);
    return s;
}

bool step_done(sqlite3_stmt* s, const sql_report& failed)
{
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    if (!ok)
        failed(sqlite3_db_handle(s));
    sqlite3_reset(s);
    // sqlite3_reset keeps the bindings, so they are cleared separately and the next run must bind
    // its values again.
    sqlite3_clear_bindings(s);
    return ok;
}

bool exec(sqlite3* db, const char* sql, const sql_report& failed)
{
    // sqlite3_exec's own message is a copy of the connection's.
    bool ok = sqlite3_exec(db, sql, 0, 0, 0) == SQLITE_OK;
    if (!ok)
        failed(db);
    return ok;
}

const char* sql_of(tx_step step)
{
    return step == tx_step::begin ? "begin" : step == tx_step::commit ? "commit" : "rollback";
}

void rollback_open(sqlite3* db, const sql_runner& run)
{
    // Autocommit is off only inside a transaction; when it is on, a rollback would itself fail.
    if (db && !sqlite3_get_autocommit(db))
        run(tx_step::rollback);
}

bool commit_or_rollback(sqlite3* db, const sql_runner& run)
{
    if (run(tx_step::commit))
        return true;
    rollback_open(db, run);
    return false;
}

transaction::transaction(sqlite3* db, sql_runner run) : db(db), run(std::move(run)), open(false)
{
    // The parameter run has been moved from, so the call must go through the member.
    open = this->run(tx_step::begin);
}

transaction::transaction(sqlite3* db, const sql_report& begin_failed, const sql_report& commit_failed)
    : transaction(db, [db, begin_failed, commit_failed](tx_step step) {
          // The lambda outlives the constructor's arguments, so it holds copies of the reports;
          // their prefix and file strings must still last as long as the transaction.
          const sql_report silent(nullptr, "");
          return exec(db, sql_of(step),
                      step == tx_step::begin ? begin_failed : step == tx_step::commit ? commit_failed : silent);
      })
{
}

transaction::~transaction()
{
    if (open)
        rollback_open(db, run);
}

bool transaction::commit()
{
    if (!open)
        return false;
    // Cleared first, as a failed commit is rolled back here and the destructor must not try again;
    // a second commit() returns false.
    open = false;
    return commit_or_rollback(db, run);
}

}
