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
    // An inner node: where each child leads, and its children's means as
    // differences from the first present one, in half precision. Which child
    // is nearest depends on those differences alone; the halves hold them
    // within a bound known for each, so that a step decides from a third of
    // the bytes, and goes to the children's own means when the bounds leave
    // it in doubt.
    struct block {
        int32_t next[4];  // the child's block, or -1 when the child is a leaf
        node_t* node[4];
        unsigned present;  // bit i: slot i holds a child
        int first;         // the first present slot, whose mean the others are taken from
        int row[4];        // the row of diff holding slot i's difference; 3 (a zero) for first and absent slots
        bool exact_only;   // means too large for the halves or the bounds: decide by the exact sums
        // For slot i: E_i - E_first is gap[i] - 2 x.diff[row[i]], within
        // |x| per_norm[i] + fixed[i]. gap is infinite for an absent slot.
        double gap[4];
        double per_norm[4];
        double fixed[4];
        double first_norm;  // |m_first|, rounded up
        alignas(64) uint16_t diff[3][descriptor_size];  // zero in rows of absent slots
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
