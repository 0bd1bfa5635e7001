// The clusters table reader on any rows, in a table with or without its
// primary key: what it accepts keeps its numbers in identity order, and the
// writers store it so that their readers take it back the same.

#include "morvane/fuzz/fuzz_rows.h"
#include "morvane/handles.h"
#include "morvane/id_cluster.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using histogram = id_cluster::histogram;

const std::vector<morvane_fuzz::table_shape> tables = {{"clusters", 2}};

std::vector<histogram> histograms(const id_cluster_collection& col)
{
    std::vector<histogram> out;
    uint32_t id = 0;
    for (const id_cluster* c : col.clusters) {
        FUZZ_CHECK(c->id == ++id);
        out.push_back(c->histo);
    }
    return out;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    morvane::sqlite_db db(morvane_fuzz::memory_database());
    if (!db)
        return 0;
    // The first byte: the system's table, or one made elsewhere without the key.
    sqlite3_exec(db.get(),
                 data[0] & 1 ? "create table clusters (cid_val integer,cnt integer)"
                             : "create table clusters (cid_val integer primary key,cnt integer)",
                 0, 0, 0);
    morvane_fuzz::insert_rows(db.get(), tables, data + 1, size - 1);
    id_cluster_collection col(id_cluster_collection::QUERY_NORMALIZE);
    if (!col.load(db.get())) {
        FUZZ_CHECK(col.clusters.empty());
        return 0;
    }
    const std::vector<histogram> loaded = histograms(col);

    // Back into a table, and, unless a word there cannot be held by one, into a file.
    morvane::sqlite_db copy(morvane_fuzz::memory_database());
    FUZZ_CHECK(copy && col.save(copy.get()));
    id_cluster_collection from_table(id_cluster_collection::QUERY_NORMALIZE);
    FUZZ_CHECK(from_table.load(copy.get()));
    FUZZ_CHECK(histograms(from_table) == loaded);

    bool file_word = false;
    for (const histogram& h : loaded)
        file_word = file_word || h.count(0xFFFFFFFFu);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    FUZZ_CHECK(out);
    const bool saved = col.save(out);
    std::fclose(out);
    FUZZ_CHECK(saved != file_word);
    if (saved) {
        id_cluster_collection from_file(id_cluster_collection::QUERY_NORMALIZE);
        FILE* in = len ? fmemopen(buf, len, "rb") : std::fopen("/dev/null", "rb");
        FUZZ_CHECK(in && from_file.load(in, "copy"));
        std::fclose(in);
        FUZZ_CHECK(histograms(from_file) == loaded);
    }
    std::free(buf);
    return 0;
}
