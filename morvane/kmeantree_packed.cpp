#include "morvane/kmeantree_packed.h"

#include "morvane/kmeantree_kernels.h"
#include "morvane/massert.h"

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <vector>

using node_t = kmean_tree::node_t;
using descriptor_t = kmean_tree::descriptor_t;
using morvane::tree_kernels::approx_dots4;
using morvane::tree_kernels::approx_norm2;
using morvane::tree_kernels::exact_child;

void node_t::packed_tree::probe::set(const descriptor_t* x)
{
    d = x;
    // Above the exact one: a larger |x|^2 only makes the test below stricter.
    norm2 = (double)approx_norm2(x) * (1 + 1e-5) + 1e-30;
    norm = std::sqrt(norm2) * (1 + 1e-12);
}

// |x - m|^2 = |x|^2 + |m|^2 - 2 x.m with the dot products in single
// precision: half the work of the differences. A dot product goes through
// at most 66 roundings of 2^-24, so it is off by less than 5e-6 |x| |m|
// (Cauchy-Schwarz), and the double sums of squared float differences lie
// within 1e-6 of the exact distances, relatively: a child whose distance
// bounds lie below all the others' is the one the double sums choose.
// Overlapping bounds and sums that are not finite go the exact way.
int node_t::packed_tree::step(const block& b, const probe& p)
{
    float dot[4];
    approx_dots4(b.means[0], p.d, dot);
    const double eps = 1e-6;
    double key[4], low[4], high[4];
    for (int i = 0; i < 4; ++i) {
        key[i] = p.norm2 + b.norm2[i] - 2.0 * (double)dot[i];
        double slack = 1e-5 * p.norm * b.norm[i] + 1e-9 * (p.norm2 + b.norm[i] * b.norm[i]) + 1e-30;
        low[i] = (key[i] - slack) * (1 - eps);
        high[i] = (key[i] + slack) * (1 + eps);
    }
    int best = 0;
    for (int i = 1; i < 4; ++i)
        best = key[i] < key[best] ? i : best;
    bool certain = std::isfinite(high[best]);
    for (int i = 0; i < 4; ++i)
        certain &= i == best || low[i] > high[best];
    if (certain)
        return best;
    const float* m[4] = {b.means[0], b.means[1], b.means[2], b.means[3]};
    return exact_child(m, b.present, p.d);
}

node_t::packed_tree::packed_tree(size_t count) : blocks(0)
{
    // A big tree goes on huge pages where the system grants them: a descent
    // then costs no page-table walk per level.
    const size_t huge = 2u << 20;
    size_t bytes = count * sizeof(block);
    size_t align = bytes >= huge ? huge : alignof(block);
    bytes = (bytes + align - 1) / align * align;
    void* p = 0;
    int rc = posix_memalign(&p, align, bytes);
    MORVANE_ASSERT(rc == 0);
#ifdef MADV_HUGEPAGE
    if (align == huge)
        madvise(p, bytes, MADV_HUGEPAGE);
#endif
    blocks = (block*)p;
}

void node_t::pack()
{
    unpack();
    if (is_leaf())
        return;
    std::vector<const node_t*> inner(1, this);
    for (size_t i = 0; i < inner.size(); ++i)
        for (const node_t* c : inner[i]->children)
            if (c && !c->is_leaf())
                inner.push_back(c);
    packed = new packed_tree(inner.size());
    // The children's blocks are numbered in the order they were queued.
    int32_t queued = 1;
    for (size_t i = 0; i < inner.size(); ++i) {
        packed_tree::block& b = packed->blocks[i];
        const node_t* any = 0;
        for (const node_t* c : inner[i]->children)
            if (c && !any)
                any = c;
        b.present = 0;
        for (int k = 0; k < 4; ++k) {
            node_t* c = inner[i]->children[k];
            b.node[k] = c;
            b.next[k] = c && !c->is_leaf() ? queued++ : -1;
            b.present |= c ? 1u << k : 0;
            std::memcpy(b.means[k], (c ? c : any)->mean.mean, sizeof(b.means[k]));
            double n2 = 0;
            for (float v : b.means[k])
                n2 += (double)v * v;
            // Means near the float range can overflow in the exact sums, which
            // must then stop the program: their blocks go the exact way.
            b.norm2[k] = !c ? INFINITY : n2 > 1e60 ? NAN : n2;
            b.norm[k] = c ? std::sqrt(n2) * (1 + 1e-12) : 0;
        }
    }
}

void node_t::unpack()
{
    delete packed;
    packed = 0;
}

node_t* node_t::packed_tree::leaf_of(const descriptor_t* d) const
{
    probe p;
    p.set(d);
    for (int32_t b = 0;;) {
        int s = step(blocks[b], p);
        if (blocks[b].next[s] < 0)
            return blocks[b].node[s];
        b = blocks[b].next[s];
        prefetch(blocks[b]);
    }
}

void node_t::packed_tree::leaves_of(const descriptor_t* const* d, size_t n, node_t** at) const
{
    MORVANE_ASSERT(n <= group);
    int32_t b[group];
    probe probes[group];
    for (size_t k = 0; k < n; ++k) {
        b[k] = 0;
        probes[k].set(d[k]);
    }
    for (bool moved = true; moved;) {
        moved = false;
        for (size_t k = 0; k < n; ++k) {
            if (b[k] < 0)
                continue;
            const block& here = blocks[b[k]];
            int s = step(here, probes[k]);
            at[k] = here.node[s];
            b[k] = here.next[s];
            if (b[k] >= 0)
                prefetch(blocks[b[k]]);
            moved = true;
        }
    }
}
