#ifndef MORVANE_TESTING_REPEATABLE_TREE_H
#define MORVANE_TESTING_REPEATABLE_TREE_H

// Vocabulary trees for tests and benchmarks that must come out the same in
// every process. The builder splits the children of a node in parallel and
// each split draws its seeds from the shared drand48, so the order of the
// draws, and with it the tree, follows the thread timing. Building on one
// thread from drand48's unseeded start gives one tree, whatever ran before.

#include "morvane/kmeantree.h"

namespace morvane_test {

kmean_tree::node_t* build_repeatable_tree(const char* path, int max_depth, int min_size, int max_records);

}

#endif
