/*
 * Builds a vocabulary tree from a fixed drand48 state on one OpenMP thread, then restores the
 * thread count and the generator's state.
 */
#include "morvane/testing/repeatable_tree.h"

#include <omp.h>
#include <stdlib.h>

namespace morvane_test {

kmean_tree::node_t* build_repeatable_tree(const char* path, int max_depth, int min_size, int max_records)
{
    unsigned short start[3] = {0x330e, 0xabcd, 0x1234};
    unsigned short saved[3];
    // seed48 returns its own static buffer, which the later call overwrites, hence the copy.
    const unsigned short* before = seed48(start);
    for (int i = 0; i < 3; ++i)
        saved[i] = before[i];
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    kmean_tree::node_t* tree = kmean_tree::build_from_data(path, max_depth, min_size, max_records);
    omp_set_num_threads(threads);
    seed48(saved);
    return tree;
}

}
