// The patch index's search on the AVX2 level (see simd.h): the very
// shortlist of the baseline search.
#include "morvane/patch_index_avx2.h"

#include "morvane/patch_index.h"

#include <immintrin.h>

namespace morvane {

namespace {

// The Hamming distances of four codes to c, bits counted by nibble lookups.
MORVANE_AVX2 inline __m256i distances4(const uint64_t* codes, __m256i c, __m256i low, __m256i lut)
{
    const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)), c);
    const __m256i bits = _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(x, low)),
                                         _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
    return _mm256_sad_epu8(bits, _mm256_setzero_si256());
}

}

// Eight codes a step; only codes nearer than the shortlist's farthest are
// offered, in order, which gives the baseline's list (a later code at the
// farthest distance never enters).
MORVANE_AVX2 int avx2::patch_shortlist(const uint64_t* codes, size_t count, uint64_t code, uint64_t* best)
{
    int n = 0;
    const __m256i c = _mm256_set1_epi64x(int64_t(code));
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
    // Distances below this are offered: any while the list is not full.
    __m256i limit = _mm256_set1_epi64x(65);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i a = distances4(codes + i, c, low, lut), b = distances4(codes + i + 4, c, low, lut);
        if (_mm256_testz_si256(_mm256_or_si256(_mm256_cmpgt_epi64(limit, a), _mm256_cmpgt_epi64(limit, b)),
                               _mm256_set1_epi64x(-1)))
            continue;
        alignas(32) int64_t ds[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(ds), a);
        _mm256_store_si256(reinterpret_cast<__m256i*>(ds + 4), b);
        for (int j = 0; j < 8; ++j)
            offer_code(best, n, int(ds[j]), i + size_t(j));
        if (n == patch_index::shortlist)
            limit = _mm256_set1_epi64x(int64_t(best[n - 1] >> 32));
    }
    for (; i < count; ++i)
        offer_code(best, n, __builtin_popcountll(codes[i] ^ code), i);
    return n;
}

}
