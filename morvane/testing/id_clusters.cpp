/*
 * Converts word histograms into heap-allocated clusters and copies them back out of a collection
 * in its own order.
 */
#include "morvane/testing/id_clusters.h"

namespace morvane_test {

id_cluster* cluster_of(const id_cluster::histogram& h)
{
    id_cluster* c = new id_cluster();
    for (const auto& wc : h)
        c->add(wc.first, int(wc.second));
    return c;
}

std::vector<id_cluster*> add_all(id_cluster_collection& col, const std::vector<id_cluster::histogram>& hs)
{
    std::vector<id_cluster*> out;
    for (const auto& h : hs) {
        out.push_back(cluster_of(h));
        // The collection and the returned list hold the same pointer, so neither has a copy of its
        // own.
        col.add_cluster(out.back());
    }
    return out;
}

std::vector<id_cluster::histogram> histograms(const id_cluster_collection& col)
{
    std::vector<id_cluster::histogram> out;
    for (const id_cluster* c : col.clusters)
        out.push_back(c->histo);
    return out;
}

}
