#ifndef MORVANE_KMEANTREE_PACKED_H
#define MORVANE_KMEANTREE_PACKED_H

// The packed layout of a vocabulary tree for the descent (see
// kmean_tree::node_t::pack): one aligned block per inner node.

#include "morvane/kmeantree.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#ifdef __SSE2__
#include <xmmintrin.h>
#endif

struct kmean_tree::node_t::packed_tree {
    // An inner node: its children's means side by side, and where each child
    // leads. A missing child's means are a copy of a present one's.
    struct block {
        int32_t next[4];  // the child's block, or -1 when the child is a leaf
        node_t* node[4];
        unsigned present;  // bit i: slot i holds a child
        double norm2[4];   // the squared norm of each mean, in double; infinite where no child
        double norm[4];    // its square root, rounded up; 0 where no child
        alignas(64) float means[4][descriptor_size];
    };
    block* blocks;  // breadth first, the root's first

    // A descriptor with a bound on its squared norm.
    struct probe {
        const descriptor_t* d;
        double norm2, norm;
        void set(const descriptor_t* x);
    };

    explicit packed_tree(size_t count);
    ~packed_tree() { std::free(blocks); }
    packed_tree(const packed_tree&) = delete;
    packed_tree& operator=(const packed_tree&) = delete;

    // Descents in groups of this many, a level of each in turn: the means
    // that one of them needs next arrive from memory while the others compute.
    enum { group = 8 };
    // The leaf that the descent of d reaches.
    node_t* leaf_of(const descriptor_t* d) const;
    // The leaves of n <= group descriptors, as leaf_of gives them.
    void leaves_of(const descriptor_t* const* d, size_t n, node_t** at) const;

    // The slot that a descent at b takes.
    static int step(const block& b, const probe& p);
    // Asks for a whole block at once: its lines arrive together rather than
    // one after the other as the sums reach them.
    static void prefetch(const block& b)
    {
#ifdef __SSE2__
#pragma GCC unroll 80
        for (size_t i = 0; i < sizeof(block); i += 64)
            _mm_prefetch((const char*)&b + i, _MM_HINT_T0);
#else
        (void)b;
#endif
    }
};

#endif
