// The flow's sampling kernels on the AVX2 level (see simd.h): element by
// element as the baseline ones, without fused multiply-adds, which would
// round differently.
#include "morvane/mylkpyramid_avx2.h"

#include <immintrin.h>

#include <algorithm>

namespace morvane {

// The kernels visit x = 0, 8, 16, ... and, when n is not a multiple of 8,
// n - 8 once more, so that the last vector ends at n; n is at least 8.
MORVANE_AVX2 void avx2::widen(const unsigned char* src, int n, float* out)
{
    for (int x = 0;; x += 8) {
        const int i = std::min(x, n - 8);
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
        if (i == n - 8)
            break;
    }
}

MORVANE_AVX2 void avx2::bilinear(const float* upper, const float* lower, float* d, int n, float a, float a1, float b,
                                float b1)
{
    const __m256 va = _mm256_set1_ps(a), va1 = _mm256_set1_ps(a1);
    const __m256 vb = _mm256_set1_ps(b), vb1 = _mm256_set1_ps(b1);
    for (int x = 0;; x += 8) {
        const int i = std::min(x, n - 8);
        const __m256 s00 = _mm256_loadu_ps(upper + i), s10 = _mm256_loadu_ps(upper + i + 1);
        const __m256 s01 = _mm256_loadu_ps(lower + i), s11 = _mm256_loadu_ps(lower + i + 1);
        const __m256 left = _mm256_add_ps(_mm256_mul_ps(vb1, s00), _mm256_mul_ps(vb, s01));
        const __m256 right = _mm256_add_ps(_mm256_mul_ps(vb1, s10), _mm256_mul_ps(vb, s11));
        _mm256_storeu_ps(d + i, _mm256_add_ps(_mm256_mul_ps(va1, left), _mm256_mul_ps(va, right)));
        if (i == n - 8)
            break;
    }
}

}
