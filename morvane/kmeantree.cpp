#include "morvane/kmeantree.h"

#include "morvane/cpu_features.h"
#include "morvane/handles.h"
#include "morvane/le_io.h"
#include "morvane/massert.h"
#include "morvane/sqlite_util.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#include <xmmintrin.h>
#if defined(__GNUC__) && !defined(__FMA__)
#define MORVANE_AVX_DISPATCH 1
#include <immintrin.h>
#endif
#endif

using node_t = kmean_tree::node_t;
using mean_t = kmean_tree::mean_t;
using descriptor_t = kmean_tree::descriptor_t;

namespace {

const int dims = kmean_tree::descriptor_size;
const size_t mean_bytes = 4 * dims;

// Squared distances from x to four means at once. Each sum runs in four
// double lanes (element i in lane i % 4), so one mean alone (distance())
// gives bit for bit what it gets here among four.
#ifdef __SSE2__
inline void lane_step(const float* m, __m128 xv, int i, __m128d& lo, __m128d& hi)
{
    __m128 d = _mm_sub_ps(_mm_load_ps(m + i), xv);
    __m128d dl = _mm_cvtps_pd(d);
    __m128d dh = _mm_cvtps_pd(_mm_movehl_ps(d, d));
    lo = _mm_add_pd(lo, _mm_mul_pd(dl, dl));
    hi = _mm_add_pd(hi, _mm_mul_pd(dh, dh));
}

inline double lane_sum(__m128d lo, __m128d hi)
{
    __m128d t = _mm_add_pd(lo, hi);
    return _mm_cvtsd_f64(t) + _mm_cvtsd_f64(_mm_unpackhi_pd(t, t));
}

void distances4(const float* const m[4], const float* x, double out[4])
{
    __m128d l0 = _mm_setzero_pd(), h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0, h3 = l0;
    for (int i = 0; i < dims; i += 4) {
        __m128 xv = _mm_loadu_ps(x + i);
        lane_step(m[0], xv, i, l0, h0);
        lane_step(m[1], xv, i, l1, h1);
        lane_step(m[2], xv, i, l2, h2);
        lane_step(m[3], xv, i, l3, h3);
    }
    out[0] = lane_sum(l0, h0);
    out[1] = lane_sum(l1, h1);
    out[2] = lane_sum(l2, h2);
    out[3] = lane_sum(l3, h3);
}

double distance1(const float* m, const float* x)
{
    __m128d lo = _mm_setzero_pd(), hi = lo;
    for (int i = 0; i < dims; i += 4)
        lane_step(m, _mm_loadu_ps(x + i), i, lo, hi);
    return lane_sum(lo, hi);
}
// The same four sums in single precision, a quarter of the work: they are
// within 3e-6 of the double ones, relatively, which is enough to tell the
// nearest child apart whenever it is not nearly tied. Two sums per mean, so
// that each chain of additions is half as long; x - m is the negated
// difference, with the same square.
void float_distances4(const float* const m[4], const float* x, float out[4])
{
    __m128 a[4], b[4];
    for (int c = 0; c < 4; ++c)
        a[c] = b[c] = _mm_setzero_ps();
    for (int i = 0; i < dims; i += 8) {
        __m128 xv = _mm_loadu_ps(x + i), xw = _mm_loadu_ps(x + i + 4);
        for (int c = 0; c < 4; ++c) {
            __m128 d = _mm_sub_ps(xv, _mm_load_ps(m[c] + i));
            __m128 e = _mm_sub_ps(xw, _mm_load_ps(m[c] + i + 4));
            a[c] = _mm_add_ps(a[c], _mm_mul_ps(d, d));
            b[c] = _mm_add_ps(b[c], _mm_mul_ps(e, e));
        }
    }
    __m128 s[4];
    for (int c = 0; c < 4; ++c)
        s[c] = _mm_add_ps(a[c], b[c]);
    // Lane c of the transposed sum is mean c's.
    _MM_TRANSPOSE4_PS(s[0], s[1], s[2], s[3]);
    _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(s[0], s[1]), _mm_add_ps(s[2], s[3])));
}

// The dot products of x with four means that lie one after the other, in
// single precision: each product goes through at most 36 roundings.
void float_dots4(const float* m, const float* x, float out[4])
{
    __m128 a[4], b[4];
    for (int c = 0; c < 4; ++c)
        a[c] = b[c] = _mm_setzero_ps();
    for (int i = 0; i < dims; i += 8) {
        __m128 xv = _mm_loadu_ps(x + i), xw = _mm_loadu_ps(x + i + 4);
        for (int c = 0; c < 4; ++c) {
            a[c] = _mm_add_ps(a[c], _mm_mul_ps(xv, _mm_load_ps(m + c * dims + i)));
            b[c] = _mm_add_ps(b[c], _mm_mul_ps(xw, _mm_load_ps(m + c * dims + i + 4)));
        }
    }
    __m128 s[4];
    for (int c = 0; c < 4; ++c)
        s[c] = _mm_add_ps(a[c], b[c]);
    _MM_TRANSPOSE4_PS(s[0], s[1], s[2], s[3]);
    _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(s[0], s[1]), _mm_add_ps(s[2], s[3])));
}

#ifdef MORVANE_AVX_DISPATCH
bool have_avx_fma()
{
    return morvane::cpu().avx && morvane::cpu().fma;
}

// With eight lanes and fused multiply-adds, on processors that have them
// (chosen at run time: the build targets the baseline processor). Fusing
// only brings the sums closer to the exact ones.
__attribute__((target("avx,fma"))) void float_distances4_avx(const float* const m[4], const float* x, float out[4])
{
    __m256 a[4], b[4];
    for (int c = 0; c < 4; ++c)
        a[c] = b[c] = _mm256_setzero_ps();
    for (int i = 0; i < dims; i += 16) {
        __m256 xv = _mm256_loadu_ps(x + i), xw = _mm256_loadu_ps(x + i + 8);
        for (int c = 0; c < 4; ++c) {
            __m256 d = _mm256_sub_ps(xv, _mm256_loadu_ps(m[c] + i));
            __m256 e = _mm256_sub_ps(xw, _mm256_loadu_ps(m[c] + i + 8));
            a[c] = _mm256_fmadd_ps(d, d, a[c]);
            b[c] = _mm256_fmadd_ps(e, e, b[c]);
        }
    }
    __m128 s[4];
    for (int c = 0; c < 4; ++c) {
        __m256 t = _mm256_add_ps(a[c], b[c]);
        s[c] = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    }
    _MM_TRANSPOSE4_PS(s[0], s[1], s[2], s[3]);
    _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(s[0], s[1]), _mm_add_ps(s[2], s[3])));
}

// At most 20 roundings per product.
__attribute__((target("avx,fma"))) void float_dots4_avx(const float* m, const float* x, float out[4])
{
    __m256 a[4], b[4];
    for (int c = 0; c < 4; ++c)
        a[c] = b[c] = _mm256_setzero_ps();
    for (int i = 0; i < dims; i += 16) {
        __m256 xv = _mm256_loadu_ps(x + i), xw = _mm256_loadu_ps(x + i + 8);
        for (int c = 0; c < 4; ++c) {
            a[c] = _mm256_fmadd_ps(xv, _mm256_load_ps(m + c * dims + i), a[c]);
            b[c] = _mm256_fmadd_ps(xw, _mm256_load_ps(m + c * dims + i + 8), b[c]);
        }
    }
    __m128 s[4];
    for (int c = 0; c < 4; ++c) {
        __m256 t = _mm256_add_ps(a[c], b[c]);
        s[c] = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    }
    _MM_TRANSPOSE4_PS(s[0], s[1], s[2], s[3]);
    _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(s[0], s[1]), _mm_add_ps(s[2], s[3])));
}
#endif
#else
void float_distances4(const float* const m[4], const float* x, float out[4])
{
    for (int c = 0; c < 4; ++c) {
        float lane[4] = {0, 0, 0, 0};
        for (int i = 0; i < dims; i += 4)
            for (int j = 0; j < 4; ++j) {
                float d = m[c][i + j] - x[i + j];
                lane[j] += d * d;
            }
        out[c] = (lane[0] + lane[2]) + (lane[1] + lane[3]);
    }
}

double distance1(const float* m, const float* x)
{
    double lane[4] = {0, 0, 0, 0};
    for (int i = 0; i < dims; i += 4)
        for (int j = 0; j < 4; ++j) {
            double d = (double)(m[i + j] - x[i + j]);
            lane[j] += d * d;
        }
    return (lane[0] + lane[2]) + (lane[1] + lane[3]);
}

void distances4(const float* const m[4], const float* x, double out[4])
{
    for (int c = 0; c < 4; ++c)
        out[c] = distance1(m[c], x);
}

// At most 66 roundings per product.
void float_dots4(const float* m, const float* x, float out[4])
{
    for (int c = 0; c < 4; ++c) {
        float lane[4] = {0, 0, 0, 0};
        for (int i = 0; i < dims; i += 4)
            for (int j = 0; j < 4; ++j)
                lane[j] += x[i + j] * m[c * dims + i + j];
        out[c] = (lane[0] + lane[2]) + (lane[1] + lane[3]);
    }
}
#endif

void approx_distances4(const float* const m[4], const float* x, float out[4])
{
#ifdef MORVANE_AVX_DISPATCH
    if (have_avx_fma()) {
        float_distances4_avx(m, x, out);
        return;
    }
#endif
    float_distances4(m, x, out);
}

// The sum of squares of x in single precision, within 36 roundings.
float float_norm2(const float* x)
{
#ifdef __SSE2__
    __m128 a = _mm_setzero_ps(), b = a;
    for (int i = 0; i < dims; i += 8) {
        __m128 xv = _mm_loadu_ps(x + i), xw = _mm_loadu_ps(x + i + 4);
        a = _mm_add_ps(a, _mm_mul_ps(xv, xv));
        b = _mm_add_ps(b, _mm_mul_ps(xw, xw));
    }
    float l[4];
    _mm_storeu_ps(l, _mm_add_ps(a, b));
    return (l[0] + l[2]) + (l[1] + l[3]);
#else
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < dims; i += 8)
        for (int j = 0; j < 8; ++j)
            lane[j] += x[i + j] * x[i + j];
    return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
#endif
}

#ifdef MORVANE_AVX_DISPATCH
__attribute__((target("avx,fma"))) float float_norm2_avx(const float* x)
{
    __m256 a = _mm256_setzero_ps(), b = a;
    for (int i = 0; i < dims; i += 16) {
        __m256 xv = _mm256_loadu_ps(x + i), xw = _mm256_loadu_ps(x + i + 8);
        a = _mm256_fmadd_ps(xv, xv, a);
        b = _mm256_fmadd_ps(xw, xw, b);
    }
    __m256 t = _mm256_add_ps(a, b);
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    float l[4];
    _mm_storeu_ps(l, s);
    return (l[0] + l[2]) + (l[1] + l[3]);
}
#endif

float approx_norm2(const float* x)
{
#ifdef MORVANE_AVX_DISPATCH
    if (have_avx_fma())
        return float_norm2_avx(x);
#endif
    return float_norm2(x);
}

void approx_dots4(const float* m, const float* x, float out[4])
{
#ifdef MORVANE_AVX_DISPATCH
    if (have_avx_fma()) {
        float_dots4_avx(m, x, out);
        return;
    }
#endif
    float_dots4(m, x, out);
}

bool means_finite(const float* m)
{
    for (int i = 0; i < dims; ++i)
        if (!std::isfinite(m[i]))
            return false;
    return true;
}

}

mean_t::mean_t()
{
    std::memset(mean, 0, sizeof(mean));
}

double mean_t::distance(const descriptor_t* x) const
{
    double dist = distance1(mean, x);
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

// The slot of the nearest of four means by the double sums, the lowest among
// equally near ones; bit i of present tells whether slot i counts.
int exact_child(const float* const m[4], unsigned present, const descriptor_t* d);

// The same slot, computed in single precision first where that is enough.
int choose_child(const float* const m[4], unsigned present, const descriptor_t* d)
{
    // Single precision first: its sums of squares of the same float
    // differences are within 40 roundings of the double sums (relative
    // 3e-6), so a nearest child ahead of every other by more than 1e-5 is
    // the one the double sums choose. Ties, near ties and sums that are not
    // finite go the exact way. A missing child is infinitely far.
    float approx[4];
    approx_distances4(m, d, approx);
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
    return certain ? best : exact_child(m, present, d);
}

int exact_child(const float* const m[4], unsigned present, const descriptor_t* d)
{
    double dist4[4];
    distances4(m, d, dist4);
    int best = -1;
    for (int i = 0; i < 4; ++i) {
        if (!(present >> i & 1))
            continue;
        double dist = dist4[i];
        MORVANE_ASSERT(finite(dist));
        if (best < 0 || dist < dist4[best])
            best = i;
    }
    return best;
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

// ---- packed descent ----

struct node_t::packed_tree {
    // An inner node: its children's means side by side, and where each child
    // leads. A missing child's means are a copy of a present one's.
    struct block {
        int32_t next[4];  // the child's block, or -1 when the child is a leaf
        node_t* node[4];
        unsigned present;  // bit i: slot i holds a child
        double norm2[4];   // the squared norm of each mean, in double; infinite where no child
        double norm[4];    // its square root, rounded up; 0 where no child
        alignas(64) float means[4][dims];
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
            std::memcpy(b.means[k], (c ? c : any)->mean.mean, mean_bytes);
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


unsigned node_t::get_id(const descriptor_t* d, node_t** leaf, int)
{
    node_t* n = this;
    if (packed) {
        const packed_tree::block* blocks = packed->blocks;
        packed_tree::probe p;
        p.set(d);
        for (int32_t b = 0;;) {
            int s = packed_tree::step(blocks[b], p);
            if (blocks[b].next[s] < 0) {
                n = blocks[b].node[s];
                break;
            }
            b = blocks[b].next[s];
            packed_tree::prefetch(blocks[b]);
        }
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
    // Descents in groups, a level of each in turn: the means that one of
    // them needs next arrive from memory while the others compute.
    const size_t group = 8;
    node_t* at[group];
    for (size_t first = 0; first < n; first += group) {
        const size_t m = std::min(group, n - first);
        if (packed) {
            const packed_tree::block* blocks = packed->blocks;
            int32_t b[group];
            packed_tree::probe probes[group];
            for (size_t k = 0; k < m; ++k) {
                b[k] = 0;
                probes[k].set(d[first + k]);
            }
            for (bool moved = true; moved;) {
                moved = false;
                for (size_t k = 0; k < m; ++k) {
                    if (b[k] < 0)
                        continue;
                    const packed_tree::block& here = blocks[b[k]];
                    int s = packed_tree::step(here, probes[k]);
                    at[k] = here.node[s];
                    b[k] = here.next[s];
                    if (b[k] >= 0)
                        packed_tree::prefetch(blocks[b[k]]);
                    moved = true;
                }
            }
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

// ---- tree file ----

bool node_t::save(FILE* f) const
{
    uint8_t k = 0;
    for (const node_t* c : children)
        if (c)
            ++k;
    if (k == 0 && id == 0)
        std::fprintf(stderr, "Warning: writing a tree file that contains a leaf with id=0!\n");
    unsigned char m[mean_bytes];
    morvane::store_floats_le(m, mean.mean, dims);
    if (!morvane::write_le<uint8_t>(f, 0xab) || !morvane::write_le<uint32_t>(f, id) ||
        std::fwrite(m, mean_bytes, 1, f) != 1 || !morvane::write_le<uint8_t>(f, k))
        return false;
    for (const node_t* c : children)
        if (c && !c->save(f))
            return false;
    return true;
}

bool node_t::save(const char* path) const
{
    return morvane::write_file(path, [this](FILE* f) { return save(f); });
}

bool node_t::load(FILE* f)
{
    return load(f, 0);
}

bool node_t::load(FILE* f, int depth)
{
    uint8_t marker;
    if (!morvane::read_le(f, marker))
        return false;
    if (marker != 0xab) {
        std::fprintf(stderr, "check failed\n");
        return false;
    }
    unsigned char m[mean_bytes];
    uint8_t k;
    if (!morvane::read_le(f, id) || std::fread(m, mean_bytes, 1, f) != 1 || !morvane::read_le(f, k)) {
        std::fprintf(stderr, "error: can't read tree data!\n");
        return false;
    }
    morvane::load_floats_le(mean.mean, m, dims);
    if (!means_finite(mean.mean)) {
        std::fprintf(stderr, "error: tree node with a mean that is not finite!\n");
        return false;
    }
    if (k == 0 && id == 0) {
        std::fprintf(stderr, "child has no id!\n");
        return false;
    }
    if (k > 4) {
        std::fprintf(stderr, "error: too many branches!\n");
        return false;
    }
    if (k > 0 && depth >= kmean_tree::max_tree_depth) {
        std::fprintf(stderr, "error: tree deeper than %d levels!\n", (int)kmean_tree::max_tree_depth);
        return false;
    }
    for (int i = 0; i < k; ++i) {
        children[i] = new node_t();
        if (!children[i]->load(f, depth + 1))
            return false;
    }
    return true;
}

node_t* kmean_tree::load(const char* path)
{
    morvane::file_ptr f(std::fopen(path, "rb"));
    if (!f) {
        std::perror(path);
        return 0;
    }
    std::unique_ptr<node_t> root(new node_t());
    if (!root->load(f.get())) {
        std::fprintf(stderr, "loading failed\n");
        return 0;
    }
    root->pack();
    return root.release();
}

// ---- tables tree_nodes and tree_structure ----

namespace {

const char* create_tables_sql =
    "create table if not exists tree_nodes (ptr integer primary key,id integer,mean blob);\n"
    "create table if not exists tree_structure (parent integer,child integer);";
// Inside the transaction, so that a failed save keeps the stored tree.
const char* delete_rows_sql = "delete from tree_nodes;\ndelete from tree_structure;";
const char* insert_node_sql = "insert into tree_nodes (ptr,id,mean) values (?,?,?)";
const char* insert_edge_sql = "insert into tree_structure (parent,child) values (?,?)";
const char* select_nodes_sql = "select ptr,id,mean from tree_nodes";
// Rowid order is insertion order, which gives the children their slots.
const char* select_edges_sql = "select parent,child from tree_structure order by rowid";

const char* db_name(sqlite3* db)
{
    const char* name = sqlite3_db_filename(db, "main");
    return name && *name ? name : "database";
}

int64_t ptr_of(const node_t* n)
{
    return (int64_t)(intptr_t)n;
}

// A failed write is told with the line of the statement.
morvane::sql_report failed_at(int line)
{
    return morvane::sql_report(stdout, "error: ", __FILE__, line);
}

bool exec_tables(sqlite3* db, const char* sql)
{
    const std::string prefix = std::string(db_name(db)) + ": can't prepare tables: ";
    return morvane::exec(db, sql, morvane::sql_report(stderr, prefix.c_str()));
}

}

bool node_t::save(sqlite3* db, sqlite3_stmt* node_stmt, sqlite3_stmt* edge_stmt) const
{
    unsigned char m[mean_bytes];
    morvane::store_floats_le(m, mean.mean, dims);
    sqlite3_bind_int64(node_stmt, 1, ptr_of(this));
    sqlite3_bind_int(node_stmt, 2, (int)id);
    // The step clears the blob's binding: it does not outlive m.
    sqlite3_bind_blob(node_stmt, 3, m, (int)mean_bytes, SQLITE_STATIC);
    if (!morvane::step_done(node_stmt, failed_at(__LINE__)))
        return false;
    for (const node_t* c : children) {
        if (!c)
            continue;
        sqlite3_bind_int64(edge_stmt, 1, ptr_of(this));
        sqlite3_bind_int64(edge_stmt, 2, ptr_of(c));
        if (!morvane::step_done(edge_stmt, failed_at(__LINE__)))
            return false;
    }
    for (const node_t* c : children)
        if (c && !c->save(db, node_stmt, edge_stmt))
            return false;
    return true;
}

bool node_t::save_to_database(sqlite3* db) const
{
    if (!exec_tables(db, create_tables_sql))
        return false;
    morvane::sqlite_stmt node_stmt = morvane::prepare(db, insert_node_sql);
    morvane::sqlite_stmt edge_stmt = morvane::prepare(db, insert_edge_sql);
    MORVANE_ASSERT(node_stmt && edge_stmt);
    morvane::transaction t(db, failed_at(__LINE__), failed_at(__LINE__));
    if (!t.begun() || !exec_tables(db, delete_rows_sql) || !save(db, node_stmt.get(), edge_stmt.get()))
        return false;
    sqlite3_bind_int64(edge_stmt.get(), 1, 0);
    sqlite3_bind_int64(edge_stmt.get(), 2, ptr_of(this));
    return morvane::step_done(edge_stmt.get(), failed_at(__LINE__)) && t.commit();
}

bool node_t::save_to_database(const char* path) const
{
    morvane::sqlite_db db = morvane::open_database(path);
    return db && save_to_database(db.get());
}

namespace {

// The nodes read from tree_nodes, by ptr. Until the tree is handed out they
// are released one by one, since the edges read so far need not form a tree.
struct node_table {
    std::map<int64_t, node_t*> nodes;
    std::map<node_t*, int64_t> ptrs;

    ~node_table()
    {
        for (auto& e : nodes) {
            std::memset(e.second->children, 0, sizeof(e.second->children));
            delete e.second;
        }
    }
    node_t* find(int64_t ptr) const
    {
        auto it = nodes.find(ptr);
        return it == nodes.end() ? 0 : it->second;
    }
};

bool read_nodes(sqlite3* db, node_table& t)
{
    morvane::sqlite_stmt s = morvane::prepare_reported(db, select_nodes_sql);
    if (!s)
        return false;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        int64_t ptr = sqlite3_column_int64(s.get(), 0);
        const void* blob = sqlite3_column_blob(s.get(), 2);
        int bytes = sqlite3_column_bytes(s.get(), 2);
        if (bytes != (int)mean_bytes) {
            std::fprintf(stderr, "%s: tree_nodes entry %lld has a mean of %d bytes instead of %d\n", db_name(db),
                         (long long)ptr, bytes, (int)mean_bytes);
            return false;
        }
        if (t.find(ptr)) {
            std::fprintf(stderr, "%s: tree_nodes entry %lld appears twice\n", db_name(db), (long long)ptr);
            return false;
        }
        node_t* n = new node_t();
        t.nodes[ptr] = n;
        t.ptrs[n] = ptr;
        n->id = (uint32_t)sqlite3_column_int(s.get(), 1);
        morvane::load_floats_le(n->mean.mean, (const unsigned char*)blob, dims);
        if (!means_finite(n->mean.mean)) {
            std::fprintf(stderr, "%s: tree_nodes entry %lld has a mean that is not finite\n", db_name(db),
                         (long long)ptr);
            return false;
        }
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: can't read tree_nodes: %s\n", db_name(db), sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// Links the nodes by the rows of tree_structure; returns the root, or null.
node_t* read_edges(sqlite3* db, node_table& t, std::set<const node_t*>& has_parent)
{
    morvane::sqlite_stmt s = morvane::prepare_reported(db, select_edges_sql);
    if (!s)
        return 0;
    node_t* root = 0;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        int64_t parent_ptr = sqlite3_column_int64(s.get(), 0);
        int64_t child_ptr = sqlite3_column_int64(s.get(), 1);
        node_t* child = t.find(child_ptr);
        node_t* parent = parent_ptr == 0 ? 0 : t.find(parent_ptr);
        if (!child || (parent_ptr != 0 && !parent)) {
            std::fprintf(stderr, "%s: tree_structure refers to node %lld, which is not in tree_nodes\n",
                         db_name(db), (long long)(child ? parent_ptr : child_ptr));
            return 0;
        }
        if (!parent) {
            root = child;  // the last root row wins
            continue;
        }
        if (!has_parent.insert(child).second) {
            std::fprintf(stderr, "%s: tree_structure gives node %lld two parents\n", db_name(db),
                         (long long)child_ptr);
            return 0;
        }
        int slot = 0;
        while (slot < 4 && parent->children[slot])
            ++slot;
        if (slot == 4) {
            std::fprintf(stderr, "%s: tree_structure gives node %lld a fifth child\n", db_name(db),
                         (long long)parent_ptr);
            return 0;
        }
        parent->children[slot] = child;
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: can't read tree_structure: %s\n", db_name(db), sqlite3_errmsg(db));
        return 0;
    }
    if (!root)
        std::fprintf(stderr, "%s: tree_structure has no root row\n", db_name(db));
    return root;
}

// Marks the subtree of n as reached; false when it nests too deep.
bool reach(node_t* n, std::set<const node_t*>& reached)
{
    std::vector<std::pair<node_t*, int>> todo(1, std::make_pair(n, 0));
    while (!todo.empty()) {
        node_t* m = todo.back().first;
        int depth = todo.back().second;
        todo.pop_back();
        if (!reached.insert(m).second)
            continue;
        for (node_t* c : m->children) {
            if (!c)
                continue;
            if (depth >= kmean_tree::max_tree_depth)
                return false;
            todo.push_back(std::make_pair(c, depth + 1));
        }
    }
    return true;
}

}

node_t* kmean_tree::load(sqlite3* db)
{
    if (!db)
        return 0;
    node_table t;
    if (!read_nodes(db, t))
        return 0;
    std::set<const node_t*> has_parent;
    node_t* root = read_edges(db, t, has_parent);
    if (!root)
        return 0;
    if (has_parent.count(root)) {
        std::fprintf(stderr, "%s: tree_structure makes the root %lld a child\n", db_name(db),
                     (long long)t.ptrs[root]);
        return 0;
    }
    // With one parent at most per node and none for the root, only a cycle
    // can hide a node that has a parent from every node that has none.
    std::set<const node_t*> from_root, reached;
    if (!reach(root, from_root)) {
        std::fprintf(stderr, "%s: tree deeper than %d levels\n", db_name(db), (int)max_tree_depth);
        return 0;
    }
    reached = from_root;
    for (auto& e : t.nodes)
        if (!has_parent.count(e.second) && !reached.count(e.second))
            reach(e.second, reached);
    for (auto& e : t.nodes)
        if (!reached.count(e.second)) {
            std::fprintf(stderr, "%s: tree_structure holds a cycle through node %lld\n", db_name(db),
                         (long long)e.first);
            return 0;
        }

    for (auto& e : t.nodes)
        if (e.second->id == 0 && e.second->is_leaf())
            std::fprintf(stderr, "entry %lld has id=0 and no children!\n", (long long)e.first);

    // Hand out the tree; the nodes outside it (earlier root rows, nodes
    // without edges) stay in the table to be released.
    for (auto it = t.nodes.begin(); it != t.nodes.end();)
        if (from_root.count(it->second))
            it = t.nodes.erase(it);
        else
            ++it;
    root->pack();
    return root;
}

// ---- debug output ----

void node_t::print_summary(int depth) const
{
    for (int i = 0; i < 4; ++i) {
        const node_t* c = children[i];
        if (!c)
            continue;
        std::printf("%s", std::string(depth, '.').c_str());
        std::printf("C%d: ", i);
        for (int j = 0; j < 16; ++j)
            std::printf(" %g", c->mean.mean[j]);
        std::printf("\n");
        c->print_summary(depth + 1);
    }
}

void save_patch(const std::string& name, const float* values)
{
    cv::Mat f(16, 16, CV_32FC1, (void*)values);
    double mn, mx;
    cv::minMaxLoc(f, &mn, &mx);
    double scale = mx > mn ? 255 / (mx - mn) : 1;
    cv::Mat b;
    f.convertTo(b, CV_8UC1, scale, -mn * scale);
    cv::imwrite(name, b);
    std::printf("%s: %g, %g\n", name.c_str(), mn, mx);
}

void save_node_images(const std::string& prefix, const kmean_tree::node_t* node)
{
    if (!node)
        return;
    for (size_t i = 0; i < 3 && i < node->samples.size(); ++i)
        save_patch(prefix + "D" + std::to_string(i) + ".png", node->samples[i]);
    save_patch(prefix + ".png", node->mean.mean);
    for (int j = 0; j < 4; ++j)
        save_node_images(prefix + "_" + std::to_string(j), node->children[j]);
}
