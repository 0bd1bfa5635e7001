#ifndef MORVANE_TESTING_ID_CLUSTERS_H
#define MORVANE_TESTING_ID_CLUSTERS_H

// Id clusters made from word histograms, for the tests of clusters, queries,
// reduction and the cluster tools.

#include "morvane/id_cluster.h"

#include <vector>

namespace morvane_test {

id_cluster* cluster_of(const id_cluster::histogram& h);

// Adds one cluster per histogram, in order, and returns them.
std::vector<id_cluster*> add_all(id_cluster_collection& col, const std::vector<id_cluster::histogram>& hs);

// The members' histograms in identity order.
std::vector<id_cluster::histogram> histograms(const id_cluster_collection& col);

}

#endif
