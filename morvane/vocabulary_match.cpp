/*
 * Both tree functions walk nodes owned by the caller from an explicit stack: one keeps the largest
 * leaf id, the other steps through two trees together and stops at the first difference.
 */
#include "morvane/vocabulary_match.h"

#include <cstring>
#include <utility>
#include <vector>

// Trees read from a file may be deep: the walks keep their own stacks.

uint32_t highest_word(const kmean_tree::node_t& tree)
{
    uint32_t highest = 0;
    std::vector<const kmean_tree::node_t*> todo(1, &tree);
    while (!todo.empty()) {
        const kmean_tree::node_t* n = todo.back();
        todo.pop_back();
        // An inner node's id does not count, even when it is larger.
        if (n->is_leaf() && n->id > highest)
            highest = n->id;
        for (const kmean_tree::node_t* c : n->children)
            if (c)
                todo.push_back(c);
    }
    return highest;
}

uint32_t highest_word(const id_cluster_collection& clusters)
{
    return clusters.index.empty() ? 0 : clusters.index.rbegin()->first;
}

bool same_tree(const kmean_tree::node_t& a, const kmean_tree::node_t& b)
{
    std::vector<std::pair<const kmean_tree::node_t*, const kmean_tree::node_t*>> todo(1, {&a, &b});
    while (!todo.empty()) {
        const kmean_tree::node_t* x = todo.back().first;
        const kmean_tree::node_t* y = todo.back().second;
        todo.pop_back();
        // Bytes are compared, not float values, so 0.0 and -0.0 differ.
        if (x->id != y->id || std::memcmp(x->mean.mean, y->mean.mean, sizeof x->mean.mean) != 0)
            return false;
        for (int i = 0; i < kmean_tree::nb_children; ++i) {
            // Past this test both slots are empty or both filled, so a pair pushed below never
            // holds a null.
            if (!x->children[i] != !y->children[i])
                return false;
            if (x->children[i])
                todo.emplace_back(x->children[i], y->children[i]);
        }
    }
    return true;
}
