// The vocabulary tree's nodes and the descent through them (the packed
// descent is in kmeantree_packed.cpp, the sums in kmeantree_kernels.cpp).
#include "morvane/kmeantree.h"

#include "morvane/kmeantree_kernels.h"
#include "morvane/kmeantree_packed.h"
#include "morvane/massert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <xmmintrin.h>
#endif

using node_t = kmean_tree::node_t;
using mean_t = kmean_tree::mean_t;
using descriptor_t = kmean_tree::descriptor_t;
using morvane::tree_kernels::dims;

mean_t::mean_t()
{
    std::memset(mean, 0, sizeof(mean));
}

double mean_t::distance(const descriptor_t* x) const
{
    double dist = morvane::tree_kernels::distance1(mean, x);
    MORVANE_ASSERT(finite(dist));
    return dist;
}

void mean_t::accumulate(float a, float b, const descriptor_t* x)
{
    if (a == 0)
        for (int i = 0; i < dims; ++i)
            mean[i] = b * x[i];
    else
        for (int i = 0; i < dims; ++i)
            mean[i] = b * x[i] + a * mean[i];
}

void mean_t::set(const descriptor_t* x)
{
    std::memcpy(mean, x, sizeof(mean));
}

node_t::node_t() : id(0), children{0, 0, 0, 0}, packed(0) {}

node_t::~node_t()
{
    unpack();
    for (node_t* c : children)
        delete c;
}

bool node_t::is_leaf() const
{
    return !children[0] && !children[1] && !children[2] && !children[3];
}

int node_t::count_leafs() const
{
    int n = 0;
    for (const node_t* c : children)
        if (c)
            n += c->count_leafs();
    return n == 0 ? 1 : n;
}

void node_t::assign_leaf_ids(unsigned* counter)
{
    id = 0;
    if (!counter)
        counter = &id;
    if (is_leaf()) {
        id = ++*counter;
        return;
    }
    for (node_t* c : children)
        if (c)
            c->assign_leaf_ids(counter);
}

namespace {

// The same slot, computed in single precision first where that is enough.
int choose_child(const float* const m[4], unsigned present, const descriptor_t* d)
{
    // Single precision first: its sums of squares of the same float
    // differences are within 40 roundings of the double sums (relative
    // 3e-6), so a nearest child ahead of every other by more than 1e-5 is
    // the one the double sums choose. Ties, near ties and sums that are not
    // finite go the exact way. A missing child is infinitely far.
    float approx[4];
    morvane::tree_kernels::approx_distances4(m, d, approx);
    for (int i = 0; i < 4; ++i)
        approx[i] = present >> i & 1 ? approx[i] : INFINITY;
    int best = 0;
    for (int i = 1; i < 4; ++i)
        best = approx[i] < approx[best] ? i : best;
    double fb = approx[best];
    bool certain = std::isfinite(fb);
    for (int i = 0; i < 4; ++i) {
        double fi = approx[i];
        certain &= i == best || fi == INFINITY || fi - fb > 1e-5 * (fi + fb) + 1e-30;
    }
    return certain ? best : morvane::tree_kernels::exact_child(m, present, d);
}

}

int node_t::nearest_child(const descriptor_t* d) const
{
    const float* m[4];
    const float* any = 0;
    unsigned present = 0;
    for (int i = 0; i < 4; ++i)
        if (children[i]) {
            present |= 1u << i;
            if (!any)
                any = children[i]->mean.mean;
        }
    MORVANE_ASSERT(any != 0);
    for (int i = 0; i < 4; ++i)
        m[i] = children[i] ? children[i]->mean.mean : any;
    return choose_child(m, present, d);
}

namespace {

// Asks for the means of the next level all at once rather than one line
// after the other as the sums reach them, and for the children's own child
// pointers, which the descent reads next and which lie past their means.
void prefetch_children(const node_t* n)
{
#ifdef __SSE2__
    for (const node_t* c : n->children)
        if (c) {
            for (int i = 0; i < dims; i += 16)
                _mm_prefetch((const char*)(c->mean.mean + i), _MM_HINT_T0);
            _mm_prefetch((const char*)c->children, _MM_HINT_T0);
        }
#else
    (void)n;
#endif
}

}

unsigned node_t::get_id(const descriptor_t* d, node_t** leaf, int)
{
    node_t* n = this;
    if (packed) {
        n = packed->leaf_of(d);
    } else {
        prefetch_children(n);
        while (!n->is_leaf()) {
            n = n->children[n->nearest_child(d)];
            prefetch_children(n);
        }
    }
    if (leaf)
        *leaf = n;
    return n->id;
}

void node_t::get_ids(const descriptor_t* const* d, size_t n, unsigned* ids, node_t** leaves)
{
    const size_t group = packed_tree::group;
    node_t* at[group];
    for (size_t first = 0; first < n; first += group) {
        const size_t m = std::min(group, n - first);
        if (packed) {
            packed->leaves_of(d + first, m, at);
        } else {
            for (size_t k = 0; k < m; ++k) {
                at[k] = this;
                prefetch_children(this);
            }
            for (bool moved = true; moved;) {
                moved = false;
                for (size_t k = 0; k < m; ++k) {
                    if (at[k]->is_leaf())
                        continue;
                    at[k] = at[k]->children[at[k]->nearest_child(d[first + k])];
                    prefetch_children(at[k]);
                    moved = true;
                }
            }
        }
        for (size_t k = 0; k < m; ++k) {
            ids[first + k] = at[k]->id;
            if (leaves)
                leaves[first + k] = at[k];
        }
    }
}

void node_t::cmp_scores(std::multimap<double, int>& out, const descriptor_t* d) const
{
    out.clear();
    for (int i = 0; i < 4; ++i)
        if (children[i])
            out.insert(std::make_pair(children[i]->mean.distance(d), i));
}
