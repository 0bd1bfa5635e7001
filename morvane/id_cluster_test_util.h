#ifndef MORVANE_ID_CLUSTER_TEST_UTIL_H
#define MORVANE_ID_CLUSTER_TEST_UTIL_H

// Helpers shared by the tests of id clusters, queries and reduction.

#include "morvane/id_cluster.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace id_cluster_testing {

inline id_cluster* cluster_of(const id_cluster::histogram& h)
{
    id_cluster* c = new id_cluster();
    for (const auto& wc : h)
        c->add(wc.first, int(wc.second));
    return c;
}

// Adds one cluster per histogram, in order, and returns them.
inline std::vector<id_cluster*> add_all(id_cluster_collection& col, const std::vector<id_cluster::histogram>& hs)
{
    std::vector<id_cluster*> out;
    for (const auto& h : hs) {
        out.push_back(cluster_of(h));
        col.add_cluster(out.back());
    }
    return out;
}

// The members' histograms in identity order.
inline std::vector<id_cluster::histogram> histograms(const id_cluster_collection& col)
{
    std::vector<id_cluster::histogram> out;
    for (const id_cluster* c : col.clusters)
        out.push_back(c->histo);
    return out;
}

// A fresh directory, removed with its files at the end of the test.
class temp_dir {
public:
    temp_dir()
    {
        char tmpl[] = "/tmp/morvane-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

}

#endif
