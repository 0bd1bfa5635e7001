#include "morvane/patch_index.h"

#include "morvane/cpu_features.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

namespace {

const int side = patch_tagger::patch_side;

// Puts code i, at distance d, into the shortlist best of n entries
// (nearest first, the distance packed above the index, so that one
// comparison orders both) when the list is not full or it is nearer than
// the farthest.
inline void offer(uint64_t* best, int& n, int d, size_t i)
{
    const uint64_t key = (uint64_t(d) << 32) | i;
    if (n == patch_index::shortlist && key >= best[n - 1])
        return;
    int at = n < patch_index::shortlist ? n++ : n - 1;
    for (; at > 0 && best[at - 1] > key; --at)
        best[at] = best[at - 1];
    best[at] = key;
}

__attribute__((target("popcnt"))) int shortlist_popcnt(const uint64_t* codes, size_t count, uint64_t code,
                                                        uint64_t* best)
{
    int n = 0;
    for (size_t i = 0; i < count; ++i)
        offer(best, n, __builtin_popcountll(codes[i] ^ code), i);
    return n;
}

int shortlist_baseline(const uint64_t* codes, size_t count, uint64_t code, uint64_t* best)
{
    int n = 0;
    for (size_t i = 0; i < count; ++i)
        offer(best, n, __builtin_popcountll(codes[i] ^ code), i);
    return n;
}

// Eight codes at a time, their bits counted by nibble lookups; only codes
// nearer than the shortlist's farthest are offered, in order, which gives
// the very list of the loops above (a later code at the farthest distance
// never enters).
__attribute__((target("avx2"))) inline __m256i distances4(const uint64_t* codes, __m256i c, __m256i low, __m256i lut)
{
    const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)), c);
    const __m256i bits = _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(x, low)),
                                         _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
    return _mm256_sad_epu8(bits, _mm256_setzero_si256());
}

__attribute__((target("avx2,popcnt"))) int shortlist_avx2(const uint64_t* codes, size_t count, uint64_t code,
                                                           uint64_t* best)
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
            offer(best, n, int(ds[j]), i + size_t(j));
        if (n == patch_index::shortlist)
            limit = _mm256_set1_epi64x(int64_t(best[n - 1] >> 32));
    }
    for (; i < count; ++i)
        offer(best, n, __builtin_popcountll(codes[i] ^ code), i);
    return n;
}

}

std::atomic<bool> patch_index::baseline_kernels(false);

namespace {
const bool popcnt = __builtin_cpu_supports("popcnt");
}

uint64_t patch_code(const patch_tagger::compact_descriptor& d)
{
    uint64_t code = 0;
    for (int r = 0; r < side; r += 2)
        for (int c = 0; c < side; c += 2) {
            const float cell = d.norm_patch[r][c] + d.norm_patch[r][c + 1] + d.norm_patch[r + 1][c] +
                               d.norm_patch[r + 1][c + 1];
            code = (code << 1) | uint64_t(cell > 2.0f);
        }
    return code;
}

float patch_inverse_norm(const patch_tagger::compact_descriptor& d)
{
    const float* a = &d.norm_patch[0][0];
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < side * side; i += 8)
        for (int j = 0; j < 8; ++j)
            s[j] += (a[i + j] - 0.5f) * (a[i + j] - 0.5f);
    const float n = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    return n > 0 ? 1.0f / std::sqrt(n) : 0.0f;
}

float patch_dot(const patch_tagger::compact_descriptor& a, const patch_tagger::compact_descriptor& b)
{
    const float* x = &a.norm_patch[0][0];
    const float* y = &b.norm_patch[0][0];
    // Eight running sums, which the compiler keeps in vector lanes.
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < side * side; i += 8)
        for (int j = 0; j < 8; ++j)
            s[j] += (x[i + j] - 0.5f) * (y[i + j] - 0.5f);
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

void patch_index::update(const visual_object& o, uint32_t version)
{
    if (object == &o && built_version == version && indexed == size_t(o.nb_points()))
        return;
    indexed = size_t(o.nb_points());
    object = &o;
    built_version = version;
    codes.clear();
    points.clear();
    inverse_norms.clear();
    // Keypoints read back from the database carry their patch only.
    for (const db_keypoint& k : o.keypoints) {
        const float n = patch_inverse_norm(k.descriptor);
        if (n == 0)
            continue;
        codes.push_back(patch_code(k.descriptor));
        points.push_back(&k);
        inverse_norms.push_back(n);
    }
}

patch_index::match patch_index::nearest(const patch_tagger::compact_descriptor& d, uint64_t code) const
{
    match m = {nullptr, -1.0f, -1.0f};
    uint64_t best[shortlist];
    const int n = !baseline_kernels && morvane::cpu().avx2
                      ? shortlist_avx2(codes.data(), codes.size(), code, best)
                      : popcnt ? shortlist_popcnt(codes.data(), codes.size(), code, best)
                               : shortlist_baseline(codes.data(), codes.size(), code, best);
    const float own = patch_inverse_norm(d);
    float correlation[shortlist];
    int first = -1;
    for (int i = 0; i < n; ++i) {
        const uint32_t p = uint32_t(best[i]);
        correlation[i] = patch_dot(d, points[p]->descriptor) * own * inverse_norms[p];
        if (first < 0 || correlation[i] > correlation[first])
            first = i;
    }
    if (first < 0)
        return m;
    const db_keypoint* b = points[uint32_t(best[first])];
    m.stored = b;
    m.correlation = correlation[first];
    for (int i = 0; i < n; ++i) {
        const db_keypoint* p = points[uint32_t(best[i])];
        if (i != first && p->dist(*b) > 3.0f)
            m.other = std::max(m.other, correlation[i]);
    }
    return m;
}
