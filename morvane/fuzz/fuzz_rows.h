#ifndef MORVANE_FUZZ_FUZZ_ROWS_H
#define MORVANE_FUZZ_FUZZ_ROWS_H

// Table rows as a fuzz input, so that the table readers meet any values in
// rows of the system's own tables rather than SQLite's file format. The input
// is a run of rows: a byte choosing the table, then one value per column: a
// type byte (0 null, 1 integer, 2 real, 3 text, 4 blob, modulo 5), then an
// integer or real as 8 little-endian bytes, or a text or blob as a 2-byte
// length and its bytes. A row cut short by the end of the input is dropped.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvane_fuzz {

struct table_shape {
    const char* name;
    int columns;
};

// Inserts the rows of data into the tables of db, which exist already; a row
// SQLite refuses (a repeated primary key, say) is left out.
void insert_rows(sqlite3* db, const std::vector<table_shape>& tables, const uint8_t* data, size_t size);

// The rows of the tables of db in the same form, at most max_rows of each table.
std::string encode_rows(sqlite3* db, const std::vector<table_shape>& tables, int max_rows);

// A fresh in-memory database, or null.
sqlite3* memory_database();

// Stops the fuzzer on a broken expectation, naming it.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond))                                                                      \
            morvane_fuzz::check_failed(#cond, __FILE__, __LINE__);                        \
    } while (0)
[[noreturn]] void check_failed(const char* what, const char* file, int line);

}

#endif
