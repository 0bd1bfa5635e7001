// Appending clusters after any prefix of a real cluster file, as the crawler
// appends: a file refused for a cut record is one the reader refuses too, and
// cut back to where the refusal says, it is taken or refused further back.
// Clusters appended to a file that is taken read back after its own, or the
// file stays one the reader refuses.

#include "morvane/fuzz/fuzz_rows.h"
#include "morvane/fuzz/memory_file.h"
#include "morvane/handles.h"
#include "morvane/id_cluster.h"
#include "morvane/record_append.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using histogram = id_cluster::histogram;

// The file's clusters, or false when the reader refuses it.
bool read_back(const std::string& path, std::vector<histogram>& out)
{
    id_cluster_collection col(id_cluster_collection::QUERY_NORMALIZE);
    if (!col.load(path.c_str()))
        return false;
    for (const id_cluster* c : col.clusters)
        out.push_back(c->histo);
    return true;
}

long long whole_end(const morvane_fuzz::memory_file& file)
{
    morvane::file_ptr f(std::fopen(file.path.c_str(), "a"));
    FUZZ_CHECK(f);
    return morvane::whole_records_end(f.get(), file.path.c_str(), morvane::record_kind::clusters);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string prefix = morvane_fuzz::file_prefix(data, size);
    morvane_fuzz::memory_file file(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
    if (file.fd < 0)
        return 0;

    long long size_now = (long long)prefix.size();
    for (long long end; (end = whole_end(file)) != size_now; size_now = end) {
        FUZZ_CHECK(end >= 0 && end < size_now && end % 4 == 0);
        std::vector<histogram> ignored;
        FUZZ_CHECK(!read_back(file.path, ignored));
        FUZZ_CHECK(ftruncate(file.fd, off_t(end)) == 0);
    }

    std::vector<histogram> earlier;
    const bool readable = read_back(file.path, earlier);
    // Two clusters, as one crawler's block.
    id_cluster_collection block(id_cluster_collection::QUERY_NORMALIZE);
    const std::vector<histogram> appended = {{{3, 1}, {9, 4}}, {{1, 7}}};
    for (const histogram& h : appended) {
        id_cluster* c = new id_cluster();
        for (const auto& wc : h)
            c->add(wc.first, int(wc.second));
        block.add_cluster(c);
    }
    morvane::file_ptr f(std::fopen(file.path.c_str(), "a"));
    FUZZ_CHECK(f && morvane::append_refusal(f.get(), file.path.c_str(), morvane::record_kind::clusters).empty());
    FUZZ_CHECK(block.save(f.get()) && morvane::close_file(f));

    std::vector<histogram> after;
    FUZZ_CHECK(read_back(file.path, after) == readable);
    if (readable) {
        earlier.insert(earlier.end(), appended.begin(), appended.end());
        FUZZ_CHECK(after == earlier);
    }
    return 0;
}
