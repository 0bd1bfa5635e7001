// The descriptor's sampling, normalisation and gradient kernels on the AVX2
// level (see simd.h): the same bits as the baseline ones.
#include "morvane/patchtagger_avx2.h"

#include <immintrin.h>

#include <cmath>
#include <initializer_list>

namespace morvane {

namespace {

// Columns j of the eight rows in s[j] become rows k of the eight columns.
MORVANE_AVX2 inline void transpose8(__m256 s[8])
{
    __m256 t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(s[i], s[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(s[i], s[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; ++i) {
        s[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        s[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// The sample positions of eight rows, column after column: lane k of the
// double sums is row k's running sum, as cvGetQuadrangleSubPix adds them.
struct double_positions {
    __m256d X0, X1, Y0, Y1, a11, a21;

    MORVANE_AVX2 double_positions(const window_terms& m, int y)
    {
        const __m256d lo = _mm256_set_pd(y + 3, y + 2, y + 1, y), hi = _mm256_set_pd(y + 7, y + 6, y + 5, y + 4);
        const __m256d a12 = _mm256_set1_pd(m.A12), a13 = _mm256_set1_pd(m.A13);
        const __m256d a22 = _mm256_set1_pd(m.A22), a23 = _mm256_set1_pd(m.A23);
        X0 = _mm256_add_pd(_mm256_mul_pd(a12, lo), a13);
        X1 = _mm256_add_pd(_mm256_mul_pd(a12, hi), a13);
        Y0 = _mm256_add_pd(_mm256_mul_pd(a22, lo), a23);
        Y1 = _mm256_add_pd(_mm256_mul_pd(a22, hi), a23);
        a11 = _mm256_set1_pd(m.A11);
        a21 = _mm256_set1_pd(m.A21);
    }
    // The floor of eight doubles as integers, and what lies above it as floats.
    MORVANE_AVX2 static void floor8(__m256d lo, __m256d hi, __m256i& i, __m256& frac)
    {
        __m256d flo = _mm256_floor_pd(lo), fhi = _mm256_floor_pd(hi);
        i = _mm256_set_m128i(_mm256_cvttpd_epi32(fhi), _mm256_cvttpd_epi32(flo));
        frac = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(hi, fhi)), _mm256_cvtpd_ps(_mm256_sub_pd(lo, flo)));
    }
    // This column's integer parts and fractions; then on to the next column.
    MORVANE_AVX2 void next(__m256i& ix, __m256i& iy, __m256& a, __m256& b)
    {
        floor8(X0, X1, ix, a);
        floor8(Y0, Y1, iy, b);
        X0 = _mm256_add_pd(X0, a11);
        X1 = _mm256_add_pd(X1, a11);
        Y0 = _mm256_add_pd(Y0, a21);
        Y1 = _mm256_add_pd(Y1, a21);
    }
};

// The same positions when the map's six terms are multiples of 2^-26 and
// every position lies within 32 of 0: then each double sum is exact, and so
// are 32-bit integers in units of 2^-26, at a third of the work. Rounding the
// exact fraction to a float is the same from the integer as from the double.
struct fixed_positions {
    enum { bits = 26 };
    __m256i X, Y, a11, a21;

    static bool exact(const window_terms& m)
    {
        for (double v : {m.A11, m.A12, m.A13, m.A21, m.A22, m.A23}) {
            double t = v * (1 << bits);
            if (!(std::fabs(t) < (1u << 31)) || t != std::floor(t))
                return false;
        }
        return true;
    }

    MORVANE_AVX2 static __m256i fixed(__m256d lo, __m256d hi)
    {
        const __m256d unit = _mm256_set1_pd(1 << bits);
        return _mm256_set_m128i(_mm256_cvtpd_epi32(_mm256_mul_pd(hi, unit)), _mm256_cvtpd_epi32(_mm256_mul_pd(lo, unit)));
    }

    MORVANE_AVX2 fixed_positions(const window_terms& m, int y)
    {
        double_positions d(m, y);
        X = fixed(d.X0, d.X1);
        Y = fixed(d.Y0, d.Y1);
        a11 = _mm256_set1_epi32((int32_t)(m.A11 * (1 << bits)));
        a21 = _mm256_set1_epi32((int32_t)(m.A21 * (1 << bits)));
    }
    MORVANE_AVX2 void next(__m256i& ix, __m256i& iy, __m256& a, __m256& b)
    {
        const __m256i low = _mm256_set1_epi32((1 << bits) - 1);
        const __m256 unit = _mm256_set1_ps(1.f / (1 << bits));
        ix = _mm256_srai_epi32(X, bits);
        iy = _mm256_srai_epi32(Y, bits);
        a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(X, low)), unit);
        b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(Y, low)), unit);
        X = _mm256_add_epi32(X, a11);
        Y = _mm256_add_epi32(Y, a21);
    }
};

// sample_positions and sample_padded in one pass, eight rows at a time, so
// that every position, and so every sample, is bit for bit the baseline's.
// No fused multiply-adds: they would round differently. win_w and win_h are
// multiples of 8.
template <class positions>
MORVANE_AVX2 void sample_padded_avx2(const uint8_t* origin, int ps, int w, const window_terms& m,
                                                        int win_w, int win_h, float* dst)
{
    const __m256 one = _mm256_set1_ps(1.f);
    const __m256i stride = _mm256_set1_epi32(ps), low_byte = _mm256_set1_epi32(0xff);
    const __m256i zero = _mm256_setzero_si256(), last = _mm256_set1_epi32(w - 2);
    const int* top_row = reinterpret_cast<const int*>(origin);
    const int* bottom_row = reinterpret_cast<const int*>(origin + ps);
    for (int y = 0; y < win_h; y += 8) {
        positions pos(m, y);
        for (int x = 0; x < win_w; x += 8) {
            // s[j]: column x + j of the eight rows.
            __m256 s[8];
            for (int j = 0; j < 8; ++j) {
                __m256i ix, iy;
                __m256 a, b;
                pos.next(ix, iy, a, b);

                // Left and right of the image only the rows' weights count,
                // which is the bilinear sum with a = 0, bit for bit.
                __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(zero, ix), _mm256_cmpgt_epi32(ix, last));
                a = _mm256_andnot_ps(_mm256_castsi256_ps(out), a);
                __m256 a1 = _mm256_sub_ps(one, a), b1 = _mm256_sub_ps(one, b);
                __m256 w00 = _mm256_mul_ps(a1, b1), w01 = _mm256_mul_ps(a, b1);
                __m256 w10 = _mm256_mul_ps(a1, b), w11 = _mm256_mul_ps(a, b);
                // Four bytes from each pixel on: the two of the top row, and of the bottom one.
                __m256i off = _mm256_add_epi32(_mm256_mullo_epi32(iy, stride), ix);
                __m256i top = _mm256_i32gather_epi32(top_row, off, 1);
                __m256i bottom = _mm256_i32gather_epi32(bottom_row, off, 1);
                __m256 p00 = _mm256_cvtepi32_ps(_mm256_and_si256(top, low_byte));
                __m256 p01 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(top, 8), low_byte));
                __m256 p10 = _mm256_cvtepi32_ps(_mm256_and_si256(bottom, low_byte));
                __m256 p11 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(bottom, 8), low_byte));

                s[j] = _mm256_add_ps(
                    _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p00, w00), _mm256_mul_ps(p01, w01)), _mm256_mul_ps(p10, w10)),
                    _mm256_mul_ps(p11, w11));
            }
            transpose8(s);
            for (int k = 0; k < 8; ++k)
                _mm256_storeu_ps(dst + (y + k) * win_w + x, s[k]);
        }
    }
}

// Half of a difference, rounded toward zero as an integer division.
MORVANE_AVX2 inline __m256i half16(__m256i d)
{
    return _mm256_srai_epi16(_mm256_add_epi16(d, _mm256_srli_epi16(d, 15)), 1);
}

MORVANE_AVX2 inline __m256i widen16(const uint8_t* p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)p));
}

}

// The template's two forms, by what the map allows.
MORVANE_AVX2 void avx2::sample_padded(const uint8_t* origin, int ps, int w, int h, const window_terms& m, int win_w,
                                      int win_h, float* dst)
{
    // The padding reaches at most 32 - pad, the integers' range, for patches up to this size.
    if (w <= 17 && h <= 17 && fixed_positions::exact(m))
        sample_padded_avx2<fixed_positions>(origin, ps, w, m, win_w, win_h, dst);
    else
        sample_padded_avx2<double_positions>(origin, ps, w, m, win_w, win_h, dst);
}

// Every value v of the 16x16 patch becomes 0.5 + (v - mu) * weight * k, in
// double precision.
MORVANE_AVX2 void avx2::normalise(float* p, const float* weight, double mu, float k)
{
    const __m256d m = _mm256_set1_pd(mu), kv = _mm256_set1_pd(k), half = _mm256_set1_pd(0.5);
    for (int i = 0; i < 256; i += 4) {
        __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(p + i)), w = _mm256_cvtps_pd(_mm_loadu_ps(weight + i));
        __m256d t = _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(v, m), w), kv);
        _mm_storeu_ps(p + i, _mm256_cvtpd_ps(_mm256_add_pd(half, t)));
    }
}

// The gradient table's packed index (dy + 127) * 255 + dx + 127 of pixel
// (x, y), for x and y from 1 to side - 2, in idx[y][x - 1].
// Sixteen lanes at a time: the same integers.
MORVANE_AVX2 void avx2::gradient_indices(const uint8_t* const* rows, int n, uint16_t (*idx)[16])
{
    const __m256i c127 = _mm256_set1_epi16(127), c255 = _mm256_set1_epi16(255);
    __m256i up = widen16(rows[0] + 1), here = widen16(rows[1] + 1);
    for (int y = 1; y < n - 1; ++y) {
        const __m256i left = widen16(rows[y]), down = widen16(rows[y + 1] + 1);
        // here moved down by one lane: pixel x + 1 in lane x - 1.
        const __m256i right = _mm256_alignr_epi8(_mm256_permute2x128_si256(here, here, 0x81), here, 2);
        const __m256i dx = _mm256_add_epi16(half16(_mm256_sub_epi16(right, left)), c127);
        const __m256i dy = _mm256_add_epi16(half16(_mm256_sub_epi16(down, up)), c127);
        _mm256_storeu_si256((__m256i*)idx[y], _mm256_add_epi16(_mm256_mullo_epi16(dy, c255), dx));
        up = here;
        here = down;
    }
}

}
