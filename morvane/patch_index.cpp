/*
 * Finds the stored keypoint of one object whose patch looks most like a given one. update fills
 * three parallel vectors with the code, the address and the inverse norm of each keypoint it
 * keeps; nearest shortlists by code, correlates the shortlist and also reports the runner-up at
 * another place. The addresses lead into the object's own keypoints, so update has to run between
 * a change to the object and the next search.
 */
#include "morvane/patch_index.h"

#include "morvane/patch_index_avx2.h"

#include <algorithm>
#include <cmath>

namespace {

const int side = patch_tagger::patch_side;

int shortlist_baseline(const uint64_t* codes, size_t count, uint64_t code, uint64_t* best)
{
    // Equal distances are ordered by index, so of two equally near codes the one stored earlier
    // stays ahead.
    int n = 0;
    for (size_t i = 0; i < count; ++i)
        offer_code(best, n, __builtin_popcountll(codes[i] ^ code), i);
    return n;
}

}

uint64_t patch_code(const patch_tagger::compact_descriptor& d)
{
    // The first cell ends in the top bit. Values 0.5, 0.5, 0.5 and 0.6 sum to 2.1 and set the bit;
    // a sum of exactly 2 leaves it clear.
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
    // indexed counts flat keypoints too, which the loop below skips. Comparing with points.size()
    // instead would rebuild at each call once an object holds one flat patch.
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
    const int n = morvane::simd::wide() ? morvane::avx2::patch_shortlist(codes.data(), codes.size(), code, best)
                                        : shortlist_baseline(codes.data(), codes.size(), code, best);
    const float own = patch_inverse_norm(d);
    float correlation[shortlist];
    int first = -1;
    for (int i = 0; i < n; ++i) {
        // The cast drops the distance packed above bit 32 and leaves the index.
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
        // When the whole shortlist lies within 3 px of the best, other stays -1.
        if (i != first && p->dist(*b) > 3.0f)
            m.other = std::max(m.other, correlation[i]);
    }
    return m;
}
