// The descriptor file readers on any bytes: the record reader and the tree
// builder (small depth and record count, one thread), whose tree numbers
// every leaf and quantises every usable record.

#include "morvane/descfile.h"
#include "morvane/fuzz/fuzz_rows.h"
#include "morvane/fuzz/memory_file.h"
#include "morvane/kmeantree.h"

#include <omp.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using node_t = kmean_tree::node_t;

bool usable(const float* d)
{
    for (int i = 0; i < kmean_tree::descriptor_size; ++i)
        if (!kmean_tree::value_in_range(d[i]))
            return false;
    return true;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    omp_set_num_threads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    morvane_fuzz::memory_file file(data, size);
    if (file.fd < 0)
        return 0;

    morvane::descriptor_reader reader;
    FUZZ_CHECK(reader.open(file.path.c_str()));
    int32_t link;
    float d[morvane::descriptor_floats];
    size_t records = 0;
    while (reader.next(link, d))
        ++records;
    FUZZ_CHECK(records == size / morvane::descriptor_record_size);

    std::unique_ptr<node_t> tree(kmean_tree::build_from_data(file.path.c_str(), 2, 4, 64));
    if (!tree)
        return 0;
    // Built only from usable records, up to 64: 1 to 16 leaves, numbered from 1.
    const int leaves = tree->count_leafs();
    FUZZ_CHECK(leaves >= 1 && leaves <= 16);
    FUZZ_CHECK(reader.open(file.path.c_str()));
    while (reader.next(link, d)) {
        FUZZ_CHECK(usable(d));
        const unsigned w = tree->get_id(d);
        FUZZ_CHECK(w >= 1 && w <= unsigned(leaves));
    }
    return 0;
}
