// The tree file reader on any bytes: a tree it accepts descends the same way
// packed and unpacked, and what it writes back reads back the same.

#include "morvane/fuzz/fuzz_rows.h"
#include "morvane/kmeantree.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using node_t = kmean_tree::node_t;

// An open stream over the bytes (fmemopen refuses a size of 0).
FILE* stream_of(const uint8_t* data, size_t size)
{
    return size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
}

// A few descriptors made from the input, so that descents reach many leaves.
std::vector<std::vector<float>> probes(const uint8_t* data, size_t size)
{
    std::vector<std::vector<float>> out;
    for (int k = 0; k < 4; ++k) {
        std::vector<float> d(kmean_tree::descriptor_size);
        for (int i = 0; i < kmean_tree::descriptor_size; ++i)
            d[i] = size ? float(int(data[(i * 7 + k * 131) % size]) - 128) / 16.0f : float(k);
        out.push_back(d);
    }
    return out;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = stream_of(data, size);
    if (!f)
        return 0;
    std::unique_ptr<node_t> tree(new node_t());
    const bool loaded = tree->load(f);
    std::fclose(f);
    if (!loaded)
        return 0;
    FUZZ_CHECK(tree->count_leafs() >= 1);

    const std::vector<std::vector<float>> ds = probes(data, size);
    std::vector<unsigned> plain;
    for (const auto& d : ds)
        plain.push_back(tree->get_id(d.data()));
    tree->pack();
    std::vector<const float*> ptrs;
    for (const auto& d : ds)
        ptrs.push_back(d.data());
    std::vector<unsigned> packed(ds.size());
    tree->get_ids(ptrs.data(), ptrs.size(), packed.data());
    FUZZ_CHECK(packed == plain);
    for (size_t i = 0; i < ds.size(); ++i)
        FUZZ_CHECK(tree->get_id(ds[i].data()) == plain[i]);

    // Written back, it reads back to the same words.
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    FUZZ_CHECK(out && tree->save(out));
    std::fclose(out);
    FILE* again = stream_of(reinterpret_cast<uint8_t*>(buf), len);
    std::unique_ptr<node_t> back(new node_t());
    FUZZ_CHECK(back->load(again));
    std::fclose(again);
    std::free(buf);
    FUZZ_CHECK(back->count_leafs() == tree->count_leafs());
    for (size_t i = 0; i < ds.size(); ++i)
        FUZZ_CHECK(back->get_id(ds[i].data()) == plain[i]);
    return 0;
}
