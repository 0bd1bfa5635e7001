// The cluster file reader on any bytes: what it accepts, and what merging
// makes of it, the file and table writers store so that their readers take
// it back the same, numbered the same.

#include "morvane/fuzz/fuzz_rows.h"
#include "morvane/handles.h"
#include "morvane/id_cluster.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using histogram = id_cluster::histogram;

std::vector<histogram> histograms(const id_cluster_collection& col)
{
    std::vector<histogram> out;
    uint32_t id = 0;
    for (const id_cluster* c : col.clusters) {
        FUZZ_CHECK(c->id == ++id);  // numbers follow identity order
        out.push_back(c->histo);
    }
    return out;
}

// col written as a cluster file and read back.
std::vector<histogram> through_a_file(const id_cluster_collection& col)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    FUZZ_CHECK(out && col.save(out));
    std::fclose(out);
    id_cluster_collection back(id_cluster_collection::QUERY_NORMALIZE);
    FILE* in = len ? fmemopen(buf, len, "rb") : std::fopen("/dev/null", "rb");
    FUZZ_CHECK(in && back.load(in, "copy"));
    std::fclose(in);
    std::free(buf);
    return histograms(back);
}

// col written as the clusters table and read back.
std::vector<histogram> through_a_table(const id_cluster_collection& col)
{
    morvane::sqlite_db db(morvane_fuzz::memory_database());
    FUZZ_CHECK(db && col.save(db.get()));
    id_cluster_collection back(id_cluster_collection::QUERY_NORMALIZE);
    FUZZ_CHECK(back.load(db.get()));
    return histograms(back);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
    if (!f)
        return 0;
    id_cluster_collection col(id_cluster_collection::QUERY_NORMALIZE);
    const bool loaded = col.load(f, "input");
    std::fclose(f);
    if (!loaded) {
        FUZZ_CHECK(col.clusters.empty());  // a damaged file adds nothing
        return 0;
    }
    const std::vector<histogram> loaded_histograms = histograms(col);
    FUZZ_CHECK(through_a_file(col) == loaded_histograms);
    FUZZ_CHECK(through_a_table(col) == loaded_histograms);

    // Merged at a threshold taken from the input, the result is stored alike.
    const float threshold = size ? float(data[size - 1] % 11) / 10.0f : 0.5f;
    col.reduce(threshold);
    const std::vector<histogram> merged = histograms(col);
    FUZZ_CHECK(through_a_file(col) == merged);
    FUZZ_CHECK(through_a_table(col) == merged);
    return 0;
}
