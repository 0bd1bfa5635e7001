// The response scan of the detector on the AVX2 level (see simd.h).
#include "morvane/vara_avx2.h"

#include "morvane/vara_walk.h"

#include <immintrin.h>

namespace morvane {

using namespace circle_test;

namespace {

MORVANE_AVX2 inline __m256i load(const unsigned char* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}

// The baseline scan's tests on thirty-two pixels at a time, from x0 while
// whole vectors fit; returns where it stopped. Unsigned bytes compare as
// signed ones with their top bit flipped.
MORVANE_AVX2 int avx2::scan_row(const unsigned char* row, short* out, int x0, int x1, const short* d, int nb, int R,
                                int t)
{
    const int opp = nb / 2;
    const __m256i vt = _mm256_set1_epi8((char)t), vt1 = _mm256_set1_epi8((char)(t - 1));
    const __m256i flip = _mm256_set1_epi8((char)0x80), ones = _mm256_set1_epi8(-1), zero = _mm256_setzero_si256();
    int x = x0;
    for (; x + 32 <= x1; x += 32) {
        const unsigned char* p = row + x;
        const __m256i c = load(p);
        const __m256i hi = _mm256_xor_si256(_mm256_adds_epu8(c, vt), flip);
        const __m256i lo = _mm256_xor_si256(_mm256_subs_epu8(c, vt), flip);
        const __m256i in_hi = _mm256_adds_epu8(c, vt1), in_lo = _mm256_subs_epu8(c, vt1);
        const __m256i right = load(p + R), left = load(p - R);
        // v within [in_lo, in_hi]: the bounds clamp it to itself.
        __m256i reject = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_min_epu8(_mm256_max_epu8(right, in_lo), in_hi), right),
            _mm256_cmpeq_epi8(_mm256_min_epu8(_mm256_max_epu8(left, in_lo), in_hi), left));
        for (int k = 0; k <= opp && _mm256_movemask_epi8(reject) != -1; ++k) {
            const __m256i a = _mm256_xor_si256(load(p + d[k]), flip), b = _mm256_xor_si256(load(p + d[k + opp + 1]), flip);
            const __m256i a_bright = _mm256_cmpgt_epi8(a, hi), a_dark = _mm256_cmpgt_epi8(lo, a);
            const __m256i b_bright = _mm256_cmpgt_epi8(b, hi), b_dark = _mm256_cmpgt_epi8(lo, b);
            const __m256i opposed = _mm256_or_si256(_mm256_and_si256(a_bright, b_dark), _mm256_and_si256(a_dark, b_bright));
            const __m256i any = _mm256_or_si256(_mm256_or_si256(a_bright, a_dark), _mm256_or_si256(b_bright, b_dark));
            reject = _mm256_or_si256(reject, _mm256_or_si256(opposed, _mm256_xor_si256(any, ones)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 16), zero);
        for (unsigned walk = ~(unsigned)_mm256_movemask_epi8(reject); walk; walk &= walk - 1) {
            const int i = __builtin_ctz(walk);
            const int centre = p[i];
            out[x + i] = (short)perform_one_point(p + i, d, nb, centre, centre - t, centre + t);
        }
    }
    return x;
}

}
