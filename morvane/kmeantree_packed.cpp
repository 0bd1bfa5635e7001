#include "morvane/kmeantree_packed.h"

#include "morvane/kmeantree_kernels.h"
#include "morvane/massert.h"

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <vector>

using node_t = kmean_tree::node_t;
using descriptor_t = kmean_tree::descriptor_t;
using morvane::tree_kernels::approx_norm2;
using morvane::tree_kernels::exact_child;
using morvane::tree_kernels::half_dots3;

void node_t::packed_tree::probe::set(const descriptor_t* x)
{
    d = x;
    // Above the exact one: a larger |x|^2 only makes the test below stricter.
    norm2 = (double)approx_norm2(x) * (1 + 1e-5) + 1e-30;
    norm = std::sqrt(norm2) * (1 + 1e-12);
}

// Which child is nearest depends only on E_i - E_f = |m_i|^2 - |m_f|^2 -
// 2 x.(m_i - m_f), E_i being the exact squared distance to child i and f the
// first present child. With the differences in halves and the dot products
// in single precision, each of these lies within a known slack of its
// estimate: the half's own error and 40 roundings of the products (bounded by
// Cauchy-Schwarz), and the rounding of the squared norms. The double sums of
// squared float differences, which decide, lie within 1e-6 of the exact
// distances, relatively. So a child whose lower bound lies above the best
// one's upper bound by more than 1e-6 of both distances (E_f bounded by
// (|x| + |m_f|)^2) is farther by the double sums too. Everything else, and
// sums that are not finite, goes the exact way, from the children's means.
int node_t::packed_tree::step(const block& b, const probe& p)
{
    if (!b.exact_only) {
        float dot[4];
        half_dots3(b.diff[0], p.d, dot);
        dot[3] = 0;
        double delta[4], high[4], low[4];
        for (int i = 0; i < 4; ++i) {
            const double slack = p.norm * b.per_norm[i] + b.fixed[i];
            delta[i] = b.gap[i] - 2.0 * (double)dot[b.row[i]];
            high[i] = delta[i] + slack;
            low[i] = delta[i] * (1 - 1e-6) - slack * (1 + 1e-6);
        }
        int best = 0;
        for (int i = 1; i < 4; ++i)
            best = delta[i] < delta[best] ? i : best;
        // low_i - high_best > 1e-6 (2 E_first + high_i + high_best), rearranged.
        const double e_first = (p.norm + b.first_norm) * (p.norm + b.first_norm);
        const double above = high[best] * (1 + 1e-6) + 2e-6 * e_first;
        // Absent slots, infinitely far, count as farther.
        int farther = 0;
        for (int i = 0; i < 4; ++i)
            farther += i != best && low[i] > above;
        if (farther == 3)
            return best;
    }
    const float* m[4];
    for (int i = 0; i < 4; ++i)
        m[i] = (b.node[i] ? b.node[i] : b.node[b.first])->mean.mean;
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
        b.present = 0;
        b.first = -1;
        for (int k = 0; k < 4; ++k) {
            node_t* c = inner[i]->children[k];
            b.node[k] = c;
            b.next[k] = c && !c->is_leaf() ? queued++ : -1;
            b.present |= c ? 1u << k : 0;
            if (c && b.first < 0)
                b.first = k;
        }
        std::memset(b.diff, 0, sizeof(b.diff));
        const float* f = b.node[b.first]->mean.mean;
        double f2 = 0;
        for (int j = 0; j < descriptor_size; ++j)
            f2 += (double)f[j] * f[j];
        b.first_norm = std::sqrt(f2) * (1 + 1e-9);
        // Means near the float range can overflow in the exact sums, which
        // must then stop the program: their blocks go the exact way.
        b.exact_only = !(f2 < 1e60);
        int rows = 0;
        for (int k = 0; k < 4; ++k) {
            b.row[k] = 3;
            b.gap[k] = b.node[k] ? 0 : INFINITY;
            b.per_norm[k] = b.fixed[k] = 0;
            if (!b.node[k] || k == b.first)
                continue;
            const float* m = b.node[k]->mean.mean;
            uint16_t* h = b.diff[rows];
            b.row[k] = rows++;
            double m2 = 0, e2 = 0, h2 = 0;
            for (int j = 0; j < descriptor_size; ++j) {
                const float d = m[j] - f[j];
                b.exact_only |= !(std::fabs(d) < 65504);
                h[j] = morvane::tree_kernels::to_half(b.exact_only ? 0.0f : d);
                const double hv = morvane::tree_kernels::from_half(h[j]);
                const double e = ((double)m[j] - (double)f[j]) - hv;
                m2 += (double)m[j] * m[j];
                e2 += e * e;
                h2 += hv * hv;
            }
            // The double differences of the floats round by at most 2^-53 of
            // the larger one.
            const double half_error = std::sqrt(e2) * (1 + 1e-9) + 1e-15 * (std::sqrt(m2) + std::sqrt(f2));
            const double half_norm = std::sqrt(h2) * (1 + 1e-9);
            b.gap[k] = m2 - f2;
            // 2 |x| (the halves' error + the products' roundings) and the
            // roundings of the norms and of delta itself.
            b.per_norm[k] = 2 * (half_error + (1e-5 + 1e-12) * half_norm);
            b.fixed[k] = 1e-12 * (m2 + f2) + 1e-12 * std::fabs(b.gap[k]) + 1e-30;
            b.exact_only |= !(m2 < 1e60);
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
