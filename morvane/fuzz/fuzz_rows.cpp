/*
 * Turns a byte string into table rows and table rows back into the same byte form, so that real
 * databases can seed the fuzz targets. insert_rows walks the bytes with a reader and hands each
 * column to bind_value; encode_rows writes the layout these two expect. The table byte is an index
 * into the caller's list, so both sides must list the tables in the same order. check_failed is
 * separate: it reports a broken FUZZ_CHECK and aborts.
 */
#include "morvane/fuzz/fuzz_rows.h"

#include "morvane/handles.h"
#include "morvane/le_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Being weak, the symbol is null when no sanitizer runtime is linked, which check_failed tests
// before calling it.
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

namespace morvane_fuzz {

namespace {

// The order is part of the format: encode_rows writes these numbers and bind_value reads them, so
// a reordering changes the meaning of existing seeds. value_types is the count, used as the
// modulus.
enum value_type { null_value, integer_value, real_value, text_value, blob_value, value_types };

struct reader {
    const uint8_t* p;
    size_t left;

    // Hands out the next n bytes without copying them. When fewer are left it fails and moves
    // nothing; n of 0 succeeds even at the end.
    bool take(size_t n, const uint8_t** out)
    {
        if (left < n)
            return false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
};

// Binds one encoded value to parameter i; false when the input ends first.
bool bind_value(sqlite3_stmt* s, int i, reader& in)
{
    const uint8_t* b;
    if (!in.take(1, &b))
        return false;
    // The modulus gives every byte a meaning: 7 is read as 2, a real.
    switch (b[0] % value_types) {
    case null_value:
        sqlite3_bind_null(s, i);
        return true;
    case integer_value:
        if (!in.take(8, &b))
            return false;
        sqlite3_bind_int64(s, i, morvane::load_le<int64_t>(b));
        return true;
    case real_value: {
        if (!in.take(8, &b))
            return false;
        // The bits go through an integer so that the byte order of the input is fixed, then are
        // copied unchanged into the double. Infinities and NaNs can therefore turn up, and SQLite
        // stores a NaN as null.
        const uint64_t bits = morvane::load_le<uint64_t>(b);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        sqlite3_bind_double(s, i, d);
        return true;
    }
    default: {
        const bool text = b[0] % value_types == text_value;
        if (!in.take(2, &b))
            return false;
        // A length of 0 still binds a non-null pointer, so the value is stored as empty and not as
        // null.
        const size_t n = morvane::load_le<uint16_t>(b);
        if (!in.take(n, &b))
            return false;
        if (text)
            sqlite3_bind_text(s, i, reinterpret_cast<const char*>(b), int(n), SQLITE_TRANSIENT);
        else
            sqlite3_bind_blob(s, i, b, int(n), SQLITE_TRANSIENT);
        return true;
    }
    }
}

// Writes the low byte first: 258 in 2 bytes becomes 2, 1.
void append_le(std::string& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char((v >> (8 * i)) & 0xff);
}

}

sqlite3* memory_database()
{
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, and it has to be closed as well.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

void insert_rows(sqlite3* db, const std::vector<table_shape>& tables, const uint8_t* data, size_t size)
{
    // One statement per table, in list order, so the table byte picks the statement and the column
    // count alike.
    std::vector<morvane::sqlite_stmt> inserts;
    for (const table_shape& t : tables) {
        std::string sql = std::string("insert into ") + t.name + " values (";
        for (int c = 0; c < t.columns; ++c)
            sql += c ? ",?" : "?";
        sql += ")";
        inserts.push_back(morvane::prepare(db, sql.c_str()));
    }
    reader in = {data, size};
    sqlite3_exec(db, "begin", 0, 0, 0);
    const uint8_t* b;
    while (in.take(1, &b)) {
        // With four tables a byte of 6 picks table 2. The list must not be empty when there is
        // data.
        const size_t t = b[0] % tables.size();
        sqlite3_stmt* s = inserts[t].get();
        if (!s)
            break;
        bool whole = true;
        for (int c = 1; c <= tables[t].columns && whole; ++c)
            whole = bind_value(s, c, in);
        // Nothing has been stepped yet, so the partly bound row leaves no trace. The rows before
        // it are still committed below.
        if (!whole)
            break;
        // The result is ignored on purpose: a refused row is skipped and the reset readies the
        // statement for the next one.
        sqlite3_step(s);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    sqlite3_exec(db, "commit", 0, 0, 0);
}

std::string encode_rows(sqlite3* db, const std::vector<table_shape>& tables, int max_rows)
{
    std::string out;
    for (size_t t = 0; t < tables.size(); ++t) {
        const std::string sql = std::string("select * from ") + tables[t].name + " order by rowid";
        morvane::sqlite_stmt s = morvane::prepare(db, sql.c_str());
        // A table that cannot be read has a null statement and adds no rows.
        for (int row = 0; s && row < max_rows && sqlite3_step(s.get()) == SQLITE_ROW; ++row) {
            out += char(t);
            for (int c = 0; c < tables[t].columns; ++c) {
                switch (sqlite3_column_type(s.get(), c)) {
                case SQLITE_INTEGER:
                    out += char(integer_value);
                    append_le(out, uint64_t(sqlite3_column_int64(s.get(), c)), 8);
                    break;
                case SQLITE_FLOAT: {
                    out += char(real_value);
                    const double d = sqlite3_column_double(s.get(), c);
                    uint64_t bits;
                    std::memcpy(&bits, &d, sizeof bits);
                    append_le(out, bits, 8);
                    break;
                }
                case SQLITE_TEXT:
                case SQLITE_BLOB: {
                    const bool text = sqlite3_column_type(s.get(), c) == SQLITE_TEXT;
                    const void* p = text ? (const void*)sqlite3_column_text(s.get(), c) : sqlite3_column_blob(s.get(), c);
                    // The size is asked for after the pointer, since fetching the text may convert
                    // the value and change its length.
                    size_t n = size_t(sqlite3_column_bytes(s.get(), c));
                    // The length field has 2 bytes, so longer values are cut: 70000 bytes become
                    // 65535, where the low 16 bits alone would say 4464.
                    if (n > 0xffff)
                        n = 0xffff;
                    out += char(text ? text_value : blob_value);
                    append_le(out, n, 2);
                    out.append(static_cast<const char*>(p), n);
                    break;
                }
                default:
                    out += char(null_value);
                }
            }
        }
    }
    return out;
}

void check_failed(const char* what, const char* file, int line)
{
    // Standard error may be closed under the fuzzer: the sanitizer's report
    // stream takes the line too.
    char text[512];
    std::snprintf(text, sizeof text, "%s:%d: fuzz check failed: %s", file, line, what);
    std::fprintf(stderr, "%s\n", text);
    if (__sanitizer_report_error_summary)
        __sanitizer_report_error_summary(text);
    std::abort();
}

}
