#include "morvane/kmeantree_kernels.h"

#include "morvane/kmeantree_kernels_avx2.h"
#include "morvane/massert.h"

#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#include <xmmintrin.h>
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

float float_norm2(const float* x)
{
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < dims; i += 8)
        for (int j = 0; j < 8; ++j)
            lane[j] += x[i + j] * x[i + j];
    return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
}
#endif

// ---- half precision ----

#ifdef __SSE2__
// Four halves as floats, exactly: the half's exponent and mantissa moved to
// a float's place, then scaled by 2^(127 - 15), which also makes the
// subnormal halves right; then the sign.
inline __m128 halves_to_floats(__m128i h32)
{
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(h32, _mm_set1_epi32(0x8000)), 16);
    const __m128i magnitude = _mm_slli_epi32(_mm_and_si128(h32, _mm_set1_epi32(0x7fff)), 13);
    const __m128 scaled = _mm_mul_ps(_mm_castsi128_ps(magnitude), _mm_set1_ps(0x1p112f));
    return _mm_or_ps(scaled, _mm_castsi128_ps(sign));
}

// Two sums per vector, so that each chain of additions is half as long.
void half_dots3_sse2(const uint16_t* h, const float* x, float out[3])
{
    const __m128i zero = _mm_setzero_si128();
    __m128 s[3][2];
    for (int c = 0; c < 3; ++c)
        s[c][0] = s[c][1] = _mm_setzero_ps();
    for (int i = 0; i < dims; i += 8) {
        const __m128 xv = _mm_loadu_ps(x + i), xw = _mm_loadu_ps(x + i + 4);
        for (int c = 0; c < 3; ++c) {
            const __m128i v = _mm_loadu_si128((const __m128i*)(h + c * dims + i));
            s[c][0] = _mm_add_ps(s[c][0], _mm_mul_ps(xv, halves_to_floats(_mm_unpacklo_epi16(v, zero))));
            s[c][1] = _mm_add_ps(s[c][1], _mm_mul_ps(xw, halves_to_floats(_mm_unpackhi_epi16(v, zero))));
        }
    }
    for (int c = 0; c < 3; ++c) {
        float l[4];
        _mm_storeu_ps(l, _mm_add_ps(s[c][0], s[c][1]));
        out[c] = (l[0] + l[2]) + (l[1] + l[3]);
    }
}
#else
void half_dots3_sse2(const uint16_t* h, const float* x, float out[3])
{
    for (int c = 0; c < 3; ++c) {
        float lane[4] = {0, 0, 0, 0};
        for (int i = 0; i < dims; i += 4)
            for (int j = 0; j < 4; ++j)
                lane[j] += x[i + j] * from_half(h[c * dims + i + j]);
        out[c] = (lane[0] + lane[2]) + (lane[1] + lane[3]);
    }
}
#endif

}

void approx_distances4(const float* const m[4], const float* x, float out[4])
{
    if (simd::wide())
        return avx2::float_distances4(m, x, out);
    float_distances4(m, x, out);
}

float approx_norm2(const float* x)
{
    if (simd::wide())
        return avx2::float_norm2(x);
    return float_norm2(x);
}

void half_dots3(const uint16_t* h, const float* x, float out[3])
{
    if (simd::wide())
        return avx2::half_dots3(h, x, out);
    half_dots3_sse2(h, x, out);
}

uint16_t to_half(float f)
{
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000, a = x & 0x7fffffff;
    if (a >= 0x477ff000)  // 65520 and above round to infinity
        return uint16_t(sign | 0x7c00);
    if (a < 0x38800000) {  // below 2^-14: a multiple of 2^-24, the last one rounded
        float m;
        std::memcpy(&m, &a, 4);
        return uint16_t(sign | (uint32_t)std::nearbyint(m * 0x1p24f));
    }
    // To nearest, ties to even; a carry moves up the exponent, as it should.
    uint32_t h = ((a >> 23) - 127 + 15) << 10 | (a & 0x7fffff) >> 13;
    const uint32_t rest = a & 0x1fff;
    h += rest > 0x1000 || (rest == 0x1000 && (h & 1));
    return uint16_t(sign | h);
}

float from_half(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000) << 16, e = (h >> 10) & 0x1f, m = h & 0x3ff;
    float f;
    if (e == 0) {
        f = (float)m * 0x1p-24f;
    } else {
        const uint32_t bits = e == 31 ? 0x7f800000 | m << 13 : (e - 15 + 127) << 23 | m << 13;
        std::memcpy(&f, &bits, 4);
    }
    uint32_t b;
    std::memcpy(&b, &f, 4);
    b |= sign;
    std::memcpy(&f, &b, 4);
    return f;
}

}
}
