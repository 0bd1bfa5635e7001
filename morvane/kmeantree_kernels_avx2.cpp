// The single-precision sums of the tree's descent on the AVX2 level (see
// simd.h): eight lanes and fused multiply-adds. Fusing only brings the sums
// closer to the exact ones, and within the same bounds of them.
#include "morvane/kmeantree_kernels_avx2.h"

#include "morvane/kmeantree.h"

#include <immintrin.h>

namespace morvane {

namespace {

const int dims = kmean_tree::descriptor_size;

// Four sums of four lanes each: lane c of the transposed sum is sum c's.
inline void store_sums4(__m128 s[4], float out[4])
{
    _MM_TRANSPOSE4_PS(s[0], s[1], s[2], s[3]);
    _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(s[0], s[1]), _mm_add_ps(s[2], s[3])));
}

// The two sums of eight lanes as one of four.
MORVANE_AVX2_FMA inline __m128 fold_sums(__m256 a, __m256 b)
{
    __m256 t = _mm256_add_ps(a, b);
    return _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
}

}

MORVANE_AVX2_FMA void avx2::float_distances4(const float* const m[4], const float* x, float out[4])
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

MORVANE_AVX2_FMA float avx2::float_norm2(const float* x)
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

MORVANE_AVX2_FMA void avx2::half_dots3(const uint16_t* h, const float* x, float out[3])
{
    __m256 a[3], b[3];
    for (int c = 0; c < 3; ++c)
        a[c] = b[c] = _mm256_setzero_ps();
    for (int i = 0; i < dims; i += 16) {
        const __m256 xv = _mm256_loadu_ps(x + i), xw = _mm256_loadu_ps(x + i + 8);
        for (int c = 0; c < 3; ++c) {
            const uint16_t* r = h + c * dims + i;
            a[c] = _mm256_fmadd_ps(xv, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)r)), a[c]);
            b[c] = _mm256_fmadd_ps(xw, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)(r + 8))), b[c]);
        }
    }
    for (int c = 0; c < 3; ++c) {
        float l[4];
        _mm_storeu_ps(l, fold_sums(a[c], b[c]));
        out[c] = (l[0] + l[2]) + (l[1] + l[3]);
    }
}

}
