#include "morvane/found_region.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Points on a grid over [x0, x1) x [y0, y1), every 8 px.
std::vector<float> points_in(float x0, float y0, float x1, float y1)
{
    std::vector<float> p;
    for (float y = y0; y < y1; y += 8)
        for (float x = x0; x < x1; x += 8) {
            p.push_back(x);
            p.push_back(y);
        }
    return p;
}

point_box extent(float x0, float y0, float x1, float y1)
{
    point_box b;
    b.add(x0, y0);
    b.add(x1, y1);
    return b;
}

int count(const std::vector<float>& p) { return int(p.size() / 2); }

}

TEST(found_region, a_plane_found_lately_holds_and_one_found_long_ago_does_not)
{
    // An object over 640 x 480: a photo in its middle, the scene around it.
    // The first finds hold both, the later ones the photo alone.
    found_region r;
    r.reset(extent(0, 0, 640, 480));
    const std::vector<float> photo = points_in(160, 120, 480, 360), scene = points_in(0, 0, 640, 100);
    std::vector<float> both = photo;
    both.insert(both.end(), scene.begin(), scene.end());
    for (int i = 0; i < r.min_finds - 1; ++i) {
        r.add_find(both.data(), count(both));
        // Not trusted yet: anything holds.
        EXPECT_TRUE(r.holds(scene.data(), count(scene)));
    }
    for (int i = 0; i < 40; ++i)
        r.add_find(photo.data(), count(photo));
    EXPECT_TRUE(r.holds(photo.data(), count(photo)));
    EXPECT_FALSE(r.holds(scene.data(), count(scene)));
    // A model with inliers on both: 40 % of them must lie in the region.
    const std::vector<float> part = points_in(160, 120, 480, 184);
    std::vector<float> mixed = part;
    mixed.insert(mixed.end(), scene.begin(), scene.begin() + part.size() * 3 / 2);
    EXPECT_TRUE(r.holds(mixed.data(), count(mixed)));
    mixed.insert(mixed.end(), scene.begin() + part.size() * 3 / 2, scene.begin() + part.size() * 3 / 2 + 4);
    EXPECT_FALSE(r.holds(mixed.data(), count(mixed)));
    // Points outside the extent count in the border cells.
    const float outside[2] = {-300, 900};
    EXPECT_FALSE(r.holds(outside, 1));
}

TEST(found_region, a_gap_among_the_found_cells_counts_and_a_cell_beside_them_does_not)
{
    found_region r;
    r.reset(extent(0, 0, 640, 480));
    std::vector<float> photo;
    const std::vector<float> all = points_in(160, 120, 480, 360);
    for (size_t i = 0; i < all.size(); i += 2)
        if (!(all[i] >= 240 && all[i] < 256 && all[i + 1] >= 160 && all[i + 1] < 176)) {
            photo.push_back(all[i]);
            photo.push_back(all[i + 1]);
        }
    for (int i = 0; i < 20; ++i)
        r.add_find(photo.data(), count(photo));
    const float gap[2] = {248, 168}, beside[2] = {150, 200}, far[2] = {20, 450};
    EXPECT_TRUE(r.holds(gap, 1));
    EXPECT_FALSE(r.holds(beside, 1));
    EXPECT_FALSE(r.holds(far, 1));
}

TEST(found_region, a_part_hidden_for_a_while_fades_and_the_rest_holds_the_find)
{
    // A third of the photo hidden for 30 finds: its cells fade, yet when it
    // shows again the whole photo holds, most of it being found lately.
    found_region r;
    r.reset(extent(0, 0, 300, 200));
    const std::vector<float> whole = points_in(0, 0, 300, 200), left = points_in(0, 0, 200, 200),
                             right = points_in(216, 0, 300, 200);
    for (int i = 0; i < 20; ++i)
        r.add_find(whole.data(), count(whole));
    for (int i = 0; i < 30; ++i)
        r.add_find(left.data(), count(left));
    EXPECT_TRUE(r.holds(whole.data(), count(whole)));
    EXPECT_FALSE(r.holds(right.data(), count(right)));
    EXPECT_EQ(r.finds(), 50);
}

TEST(found_region, an_empty_region_or_no_inliers_hold)
{
    found_region r;
    const float p[2] = {1, 1};
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(r.holds(p, 1));
    r.add_find(p, 1);
    EXPECT_EQ(r.finds(), 0);
    r.reset(point_box());
    EXPECT_TRUE(r.holds(p, 1));
    r.reset(extent(0, 0, 100, 100));
    EXPECT_TRUE(r.holds(p, 0));
}
