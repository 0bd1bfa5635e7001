// The "clusters" table of an SQLite database: one row per word of a cluster.
#include "morvane/id_cluster.h"

#include "morvane/handles.h"
#include "morvane/sqlite_util.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace {

// The table name becomes part of the SQL text: only plain identifiers pass.
bool plain_identifier(const char* name)
{
    if (!*name || std::isdigit((unsigned char)*name))
        return false;
    for (const char* p = name; *p; ++p)
        if (!std::isalnum((unsigned char)*p) && *p != '_')
            return false;
    return true;
}

const char* table_or_default(const char* table)
{
    return table ? table : "clusters";
}

const morvane::sql_report db_error(stderr, "DB error: ");

bool check_table_name(const char* table)
{
    if (plain_identifier(table))
        return true;
    std::fprintf(stderr, "%s: invalid table name\n", table);
    return false;
}

}

bool id_cluster_collection::load(sqlite3* db, const char* table)
{
    if (!db)
        return false;
    table = table_or_default(table);
    if (!check_table_name(table))
        return false;
    std::string sql = std::string("select cid_val,cnt from ") + table;
    morvane::sqlite_stmt stmt = morvane::prepare(db, sql.c_str());
    if (!stmt) {
        db_error(db);
        return false;
    }

    // Keyed by number, so that a huge number costs nothing before it is refused.
    // The clusters are made afterwards in number order, whatever order the rows
    // came in, so that identity order is number order.
    struct counts {
        id_cluster::histogram histo;
        uint64_t total = 0;
    };
    std::map<uint32_t, counts> loaded;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        if (sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER ||
            sqlite3_column_type(stmt.get(), 1) != SQLITE_INTEGER) {
            std::fprintf(stderr, "%s: row with a value that is not an integer\n", table);
            return false;
        }
        uint64_t cid_val = uint64_t(sqlite3_column_int64(stmt.get(), 0));
        int64_t cnt = sqlite3_column_int64(stmt.get(), 1);
        uint32_t number = uint32_t(cid_val >> 32);
        uint32_t word = uint32_t(cid_val & 0xffffffffu);
        if (cnt <= 0 || cnt > INT32_MAX) {
            std::fprintf(stderr, "%s: count %lld out of range in cluster %u, word %u\n", table, (long long)cnt,
                         number, word);
            return false;
        }
        if (number == 0) {
            std::fprintf(stderr, "%s: cluster number 0 in word %u\n", table, word);
            return false;
        }
        counts& c = loaded[number];
        if (c.total + uint64_t(cnt) > UINT32_MAX) {
            std::fprintf(stderr, "%s: counts of cluster %u exceed 32 bits\n", table, number);
            return false;
        }
        // A table without its primary key may hold a word twice: the counts add up.
        uint32_t& n = c.histo[word];
        if (uint64_t(n) + uint64_t(cnt) > max_count) {
            std::fprintf(stderr, "%s: counts of word %u in cluster %u past 2147483647\n", table, word, number);
            return false;
        }
        n += uint32_t(cnt);
        c.total += uint64_t(cnt);
    }
    if (rc != SQLITE_DONE) {
        db_error(db);
        return false;
    }
    stmt.reset();

    // Numbers must run from 1 to the number of clusters.
    uint32_t expected = 1;
    for (const auto& nc : loaded) {
        if (nc.first != expected) {
            std::fprintf(stderr, "%s: cluster %u is missing\n", table, expected);
            return false;
        }
        ++expected;
    }
    for (auto& nc : loaded) {
        id_cluster* c = new id_cluster();
        c->histo.swap(nc.second.histo);
        c->total = uint32_t(nc.second.total);
        add_cluster(c);
    }
    rules_valid = false;
    cmp_best_clusters();
    return true;
}

bool id_cluster_collection::save(sqlite3* db, const char* table) const
{
    if (!db)
        return false;
    table = table_or_default(table);
    if (!check_table_name(table) || !storable(*this, false, table))
        return false;
    // Inside a caller's transaction our rollback would undo the caller's work
    // and our commit would commit it: refuse instead.
    const std::string begin_failed = std::string(table) + ": can't begin transaction: ";
    morvane::transaction t(db, morvane::sql_report(stderr, begin_failed.c_str()),
                           db_error);
    if (!t.begun())
        return false;

    std::string create = std::string("drop table if exists ") + table + ";\ncreate table " + table +
                         " (cid_val integer primary key,cnt integer);\n";
    char* errmsg = 0;
    int rc = sqlite3_exec(db, create.c_str(), 0, 0, &errmsg);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "%s: can't create/clear table: rc=%d\n%s\nQuery: %s\n", table, rc, sqlite3_errmsg(db),
                     create.c_str());
        if (errmsg)
            std::fprintf(stderr, "%s\n", errmsg);
        sqlite3_free(errmsg);
        return false;
    }

    std::string insert = std::string("insert into ") + table + " (cid_val, cnt) values (?,?)";
    morvane::sqlite_stmt stmt = morvane::prepare(db, insert.c_str());
    if (!stmt) {
        db_error(db);
        return false;
    }
    const morvane::sql_report insert_failed(stderr, "error while inserting rows: ");
    for (const id_cluster* c : clusters) {
        for (const auto& wc : c->histo) {
            uint64_t cid_val = (uint64_t(c->id) << 32) | wc.first;
            sqlite3_bind_int64(stmt.get(), 1, sqlite3_int64(cid_val));
            sqlite3_bind_int64(stmt.get(), 2, sqlite3_int64(wc.second));
            if (!morvane::step_done(stmt.get(), insert_failed))
                return false;
        }
    }
    stmt.reset();
    return t.commit();
}
