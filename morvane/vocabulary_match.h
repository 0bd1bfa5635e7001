#ifndef MORVANE_VOCABULARY_MATCH_H
#define MORVANE_VOCABULARY_MATCH_H

// Whether a vocabulary tree, id clusters and an object database belong
// together, where their files let it be told: the words of id clusters are
// leaves of the tree that made them, and the tree tables of a database are
// the tree its objects were stored under. Files of different trees load
// without an error, and then nothing they hold is ever matched.

#include "morvane/id_cluster.h"
#include "morvane/kmeantree.h"

#include <cstdint>

// The highest word of the tree's leaves (its words run from 1 to it).
uint32_t highest_word(const kmean_tree::node_t& tree);

// The highest word that a member of the collection holds, 0 when none.
uint32_t highest_word(const id_cluster_collection& clusters);

// Node for node the same ids, means and children in the same slots.
bool same_tree(const kmean_tree::node_t& a, const kmean_tree::node_t& b);

#endif
