/*
 * Checks the patch index against real patches cut from sample images. The helpers store patches at
 * chosen positions of an object, so that a test can tell from the position of a match which patch
 * came back. The cases cover the code and correlation arithmetic, the best match and its rival,
 * the rebuild on a new version, and the agreement of the baseline and wide searches.
 */
#include "morvane/patch_index.h"

#include "morvane/simd.h"

#include "morvane/testing/sample_data.h"
#include "morvane/testing/sample_patches.h"
#include "morvane/testing/temp_files.h"
#include "morvane/testing/visual_db.h"
#include "morvane/visual_database.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace morvane_test;

namespace {

// Descriptors of real patches of a sample image.
std::vector<patch_tagger::compact_descriptor> real_patches(size_t n, const char* image = "graf1.png")
{
    // Patches whose total is 0 are dropped, so fewer than n may come back; the tests therefore
    // assert the count before they index into the result.
    const cv::Mat grey = grey_sample_image(image);
    std::vector<patch_tagger::compact_descriptor> out;
    for (const cv::KeyPoint& k : sample_patch_centres(grey, n)) {
        patch_tagger::compact_descriptor d;
        patch_tagger::singleton()->cmp_descriptor(patch_at(grey, k), &d, 0, 0);
        if (d.total)
            out.push_back(d);
    }
    return out;
}

db_keypoint stored(const patch_tagger::compact_descriptor& d, float u, float v)
{
    // The descriptor is set by hand, and it is the part of the keypoint that the index compares; u
    // and v serve to tell places apart.
    db_keypoint k(1, 0);
    k.u = u;
    k.v = v;
    k.descriptor = d;
    return k;
}

// The first n patches stored along a row, 20 px apart.
void store_row(visual_object& o, const std::vector<patch_tagger::compact_descriptor>& p, size_t n)
{
    // Patch i lies at u = 20 * i, so a match at u = 240 is patch 12.
    for (size_t i = 0; i < n; ++i)
        o.add(stored(p[i], float(20 * i), 0));
}

}

TEST(patch_index, codes_and_correlation_agree_with_the_descriptor)
{
    const std::vector<patch_tagger::compact_descriptor> p = real_patches(20);
    ASSERT_GE(p.size(), 10u);
    for (size_t i = 0; i + 1 < p.size(); ++i) {
        EXPECT_NEAR(patch_dot(p[i], p[i + 1]) * patch_inverse_norm(p[i]) * patch_inverse_norm(p[i + 1]),
                    p[i].correl(p[i + 1]), 1e-5);
        // The mirror image about the middle grey flips every cell's sign.
        patch_tagger::compact_descriptor n = p[i];
        // A cell sum s turns into 4 - s, for example 2.6 into 1.4, so at most one of the two
        // exceeds 2. A sum of exactly 2 gives a clear bit in both codes, which is why the test
        // looks for shared set bits and not for complements.
        for (int r = 0; r < patch_tagger::patch_side; ++r)
            for (int c = 0; c < patch_tagger::patch_side; ++c)
                n.norm_patch[r][c] = 1.0f - p[i].norm_patch[r][c];
        EXPECT_EQ(patch_code(n) & patch_code(p[i]), 0u);
    }
    patch_tagger::compact_descriptor flat;
    for (int r = 0; r < patch_tagger::patch_side; ++r)
        for (int c = 0; c < patch_tagger::patch_side; ++c)
            flat.norm_patch[r][c] = 0.5f;
    EXPECT_EQ(patch_inverse_norm(flat), 0.0f);
}

TEST(patch_index, the_best_match_and_the_best_at_another_place)
{
    const std::vector<patch_tagger::compact_descriptor> p = real_patches(40);
    ASSERT_GE(p.size(), 20u);
    std::unique_ptr<visual_database> vdb = opened(temp_path("patch_index.db"));
    visual_object o(vdb.get(), 1, "o", 1);
    store_row(o, p, 20);
    // Patch 3 once more, 2 px from the first: the same place of the object.
    o.add(stored(p[3], 62, 0));
    // Patch 5 once more, far from the first: two places look alike.
    o.add(stored(p[5], 500, 300));
    patch_tagger::compact_descriptor flat;
    for (int r = 0; r < patch_tagger::patch_side; ++r)
        for (int c = 0; c < patch_tagger::patch_side; ++c)
            flat.norm_patch[r][c] = 0.5f;
    o.add(stored(flat, 900, 900));

    patch_index index;
    index.update(o, 1);
    // Patch 3 has its copy at u = 62, 2 px from 60, so the copy is no rival. Patch 5 has one far
    // off at u = 500, so other reaches 1. Both copies of patch 5 have code distance 0 and the same
    // correlation; the one stored first wins, at u = 100.
    const struct {
        size_t patch;
        bool distinct;  // the best elsewhere clearly less alike
    } cases[] = {{0, true}, {3, true}, {5, false}, {12, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        const patch_index::match m = index.nearest(p[c.patch], patch_code(p[c.patch]));
        ASSERT_TRUE(m.stored);
        EXPECT_NEAR(m.correlation, 1.0f, 1e-5);
        EXPECT_LT(m.stored->u, 400.0f);
        EXPECT_EQ(m.stored->u, float(20 * c.patch));
        if (c.distinct)
            EXPECT_LT(m.other, 0.9f);
        else
            EXPECT_NEAR(m.other, 1.0f, 1e-5);
    }
    // The flat patch is not indexed: nothing stored comes back for it.
    const patch_index::match none = index.nearest(flat, patch_code(flat));
    // A match may still come back here: the flat query has a code and is given a shortlist, but
    // its own inverse norm of 0 makes each correlation 0.
    if (none.stored) {
        EXPECT_NE(none.stored->u, 900.0f);
    }
}

TEST(patch_index, follows_the_object_as_its_database_version_moves)
{
    const std::vector<patch_tagger::compact_descriptor> p = real_patches(20);
    ASSERT_GE(p.size(), 12u);
    std::unique_ptr<visual_database> vdb = opened(temp_path("patch_index_update.db"));
    visual_object o(vdb.get(), 1, "o", 1);
    store_row(o, p, 10);
    patch_index index;
    EXPECT_TRUE(index.empty());
    index.update(o, 1);
    EXPECT_FALSE(index.empty());
    // Patch 11 is not stored yet, so the best of the other ten must fall short of a full match.
    EXPECT_LT(index.nearest(p[11], patch_code(p[11])).correlation, 0.99f);
    o.add(stored(p[11], 400, 0));
    // The new version number makes update rebuild, which also takes the keypoint addresses afresh
    // after the addition.
    index.update(o, 2);
    const patch_index::match m = index.nearest(p[11], patch_code(p[11]));
    ASSERT_TRUE(m.stored);
    EXPECT_EQ(m.stored->u, 400.0f);
    EXPECT_NEAR(m.correlation, 1.0f, 1e-5);
}

TEST(patch_index, the_wide_kernel_gives_the_baseline_shortlist)
{
    // Many stored patches at near distances, a count that is no multiple of
    // four, searched with the patches of other pictures.
    std::vector<patch_tagger::compact_descriptor> p = real_patches(400, "graf1.png");
    const std::vector<patch_tagger::compact_descriptor> more = real_patches(203, "building.jpg");
    p.insert(p.end(), more.begin(), more.end());
    const std::vector<patch_tagger::compact_descriptor> queries = real_patches(150, "graf3.png");
    ASSERT_GE(queries.size(), 100u);
    std::unique_ptr<visual_database> vdb = opened(temp_path("patch_index_kernels.db"));
    visual_object o(vdb.get(), 1, "o", 1);
    // Neighbours lie 10 px apart, beyond the 3 px that count as one place, so each stored patch
    // can be a rival to the others.
    for (size_t i = 0; i < p.size(); ++i)
        o.add(stored(p[i], float(i % 40) * 10, float(i / 40) * 10));
    patch_index index;
    index.update(o, 1);
    for (const patch_tagger::compact_descriptor& q : queries) {
        morvane::simd::force_baseline(true);
        const patch_index::match a = index.nearest(q, patch_code(q));
        morvane::simd::force_baseline(false);
        const patch_index::match b = index.nearest(q, patch_code(q));
        // Both searches correlate with the same patch_dot, so equal shortlists give equal floats
        // and no tolerance is needed.
        EXPECT_EQ(a.stored, b.stored);
        EXPECT_EQ(a.correlation, b.correlation);
        EXPECT_EQ(a.other, b.other);
    }
}
