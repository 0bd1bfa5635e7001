#include "morvane/kmeantree_kernels.h"

#include "morvane/cpu_features.h"
#include "morvane/massert.h"

#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#include <xmmintrin.h>
// The build targets the baseline processor: the wider kernels are compiled
// beside the baseline ones and chosen at run time.
#if defined(__GNUC__) && !defined(__FMA__)
#define MORVANE_AVX_DISPATCH 1
#include <immintrin.h>
#endif
#endif

namespace morvane {
namespace tree_kernels {

namespace {

// ---- exact sums ----

// Squared distances from x to four means at once. Each sum runs in four
// double lanes (element i in lane i % 4), so one mean alone (distance1)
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
#endif

}

#ifdef __SSE2__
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
#else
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
#endif

int exact_child(const float* const m[4], unsigned present, const float* d)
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

namespace {

// ---- single precision, baseline processor ----

#ifdef __SSE2__
// Four sums of four lanes each: lane c of the transposed sum is sum c's.
inline void store_sums4(__m128 s[4], float out[4])
{
    _MM_TRANSPOSE4_PS(s[0], s[1], s[2], s[3]);
    _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(s[0], s[1]), _mm_add_ps(s[2], s[3])));
}

// The same four sums as distances4 in single precision, a quarter of the
// work: they are within 3e-6 of the double ones, relatively, which is enough
// to tell the nearest child apart whenever it is not nearly tied. Two sums
// per mean, so that each chain of additions is half as long; x - m is the
// negated difference, with the same square.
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
    store_sums4(s, out);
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
    store_sums4(s, out);
}

// The sum of squares of x in single precision, within 36 roundings.
float float_norm2(const float* x)
{
    __m128 a = _mm_setzero_ps(), b = a;
    for (int i = 0; i < dims; i += 8) {
        __m128 xv = _mm_loadu_ps(x + i), xw = _mm_loadu_ps(x + i + 4);
        a = _mm_add_ps(a, _mm_mul_ps(xv, xv));
        b = _mm_add_ps(b, _mm_mul_ps(xw, xw));
    }
    float l[4];
    _mm_storeu_ps(l, _mm_add_ps(a, b));
    return (l[0] + l[2]) + (l[1] + l[3]);
}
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

float float_norm2(const float* x)
{
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < dims; i += 8)
        for (int j = 0; j < 8; ++j)
            lane[j] += x[i + j] * x[i + j];
    return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
}
#endif

// ---- single precision, AVX and FMA ----

// With eight lanes and fused multiply-adds, on processors that have them.
// Fusing only brings the sums closer to the exact ones.
#ifdef MORVANE_AVX_DISPATCH
// The two sums of eight lanes as one of four.
__attribute__((target("avx,fma"))) inline __m128 fold_sums(__m256 a, __m256 b)
{
    __m256 t = _mm256_add_ps(a, b);
    return _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
}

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
    for (int c = 0; c < 4; ++c)
        s[c] = fold_sums(a[c], b[c]);
    store_sums4(s, out);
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
    for (int c = 0; c < 4; ++c)
        s[c] = fold_sums(a[c], b[c]);
    store_sums4(s, out);
}

__attribute__((target("avx,fma"))) float float_norm2_avx(const float* x)
{
    __m256 a = _mm256_setzero_ps(), b = a;
    for (int i = 0; i < dims; i += 16) {
        __m256 xv = _mm256_loadu_ps(x + i), xw = _mm256_loadu_ps(x + i + 8);
        a = _mm256_fmadd_ps(xv, xv, a);
        b = _mm256_fmadd_ps(xw, xw, b);
    }
    float l[4];
    _mm_storeu_ps(l, fold_sums(a, b));
    return (l[0] + l[2]) + (l[1] + l[3]);
}
#endif

// ---- dispatch ----

// The single-precision kernels of one processor level.
struct approx_kernels {
    void (*distances4)(const float* const m[4], const float* x, float out[4]);
    float (*norm2)(const float* x);
    void (*dots4)(const float* m, const float* x, float out[4]);
};

// The widest level the processor offers, chosen once.
const approx_kernels& approx()
{
    static const approx_kernels chosen =
#ifdef MORVANE_AVX_DISPATCH
        cpu().avx && cpu().fma ? approx_kernels{float_distances4_avx, float_norm2_avx, float_dots4_avx} :
#endif
                               approx_kernels{float_distances4, float_norm2, float_dots4};
    return chosen;
}

}

void approx_distances4(const float* const m[4], const float* x, float out[4])
{
    approx().distances4(m, x, out);
}

float approx_norm2(const float* x)
{
    return approx().norm2(x);
}

void approx_dots4(const float* m, const float* x, float out[4])
{
    approx().dots4(m, x, out);
}

}
}
