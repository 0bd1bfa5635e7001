/*
 * Puts test-owned points into grids and checks their buckets, the order of a walk and the search
 * results, then the list removal helpers directly. With the usual shift of 4, dividing a
 * coordinate by 16 gives its bucket index. Death tests match the text of the failed assertion, so
 * rewording a condition in the headers breaks them.
 */
#include "morvane/bucket2d.h"
#include "morvane/point2d.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The least element the grid accepts. While a pt is in a grid, its position may change only
// through move_pt, because rm_pt finds the bucket from u and v.
struct pt {
    float u, v;
    mlist_elem<pt> bucket_link;
    pt(float u, float v) : u(u), v(v) {}
};

// Keeps the visiting order, so comparing the result checks order as well as content.
std::vector<pt*> walk(bucket2d<pt>::iterator it)
{
    std::vector<pt*> seen;
    for (; !it.end(); ++it)
        seen.push_back(it.elem());
    return seen;
}

TEST(point2d, dist)
{
    EXPECT_FLOAT_EQ(point2d(0, 0).dist(point2d(3, 4)), 5.0f);
}

TEST(bucket2d, bucket_counts_round_up)
{
    bucket2d<pt> g(640, 480, 4);
    EXPECT_EQ(g.buckets_max_u, 39u);
    EXPECT_EQ(g.buckets_max_v, 29u);
    // The 17th pixel needs a second bucket: (17 + 15) >> 4 is 2, so the highest index is 1.
    bucket2d<pt> narrow(17, 480, 4);
    EXPECT_EQ(narrow.buckets_max_u, 1u);
}

TEST(bucket2dDeathTest, refuses_grids_of_one_bucket)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* msg = "morvane/bucket2d.h:[0-9]+: Assertion `buckets_max_u>0 && buckets_max_v>0' failed";
    struct { unsigned w, h; } cases[] = {{16, 480}, {640, 16}, {0, 480}, {640, 0}, {0, 0}, {1, 1}};
    for (auto c : cases)
        EXPECT_DEATH(bucket2d<pt>(c.w, c.h, 4), msg) << c.w << "x" << c.h;
    // Near the top of the unsigned range the rounding must not wrap either.
    bucket2d<pt> huge(0xffffffffu, 0xffffffffu, 31);
    // 0xffffffff plus 2^31 - 1, shifted right by 31, gives 2 buckets; the same sum in 32 bits
    // would give 0.
    EXPECT_EQ(huge.buckets_max_u, 1u);
}

TEST(bucket2dDeathTest, refuses_null_element)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bucket2d<pt> g(64, 64, 4);
    EXPECT_DEATH(g.add_pt(0), "Assertion `p' failed");
}

TEST(bucket2d, grid_order_and_last_added_first)
{
    bucket2d<pt> g(64, 64, 4);
    pt a(40, 5), b(3, 3), c(5, 5), d(1, 50);
    for (pt* p : {&a, &b, &c, &d})
        g.add_pt(p);
    EXPECT_EQ(g.size(), 4);
    // Row 0: bucket 0 holds c then b (c added last), bucket 2 holds a; row 3 holds d.
    EXPECT_EQ(walk(g.begin()), (std::vector<pt*>{&c, &b, &a, &d}));
}

TEST(bucket2d, empty_grid_iterator_is_at_end)
{
    bucket2d<pt> g(64, 64, 4);
    // With every head null, next() runs past the last row, and end() tests just that: v_cur beyond
    // v_max.
    EXPECT_TRUE(g.begin().end());
    EXPECT_TRUE(g.search(30, 30, 8).end());
}

TEST(bucket2d, search_window_bounds)
{
    bucket2d<pt> g(640, 480, 4);
    bucket2d<pt>::iterator it = g.search(20.0f, 20.0f, 0);
    EXPECT_EQ(it.u_min, 1u);
    EXPECT_EQ(it.u_max, 1u);
    EXPECT_EQ(it.v_min, 1u);
    EXPECT_EQ(it.v_max, 1u);
    // floor(15.5) is 15, in column 0, and ceil(15.5) is 16, in column 1, so even a zero radius
    // spans two columns.
    it = g.search(15.5f, 20.0f, 0);
    EXPECT_EQ(it.u_min, 0u);
    EXPECT_EQ(it.u_max, 1u);
    // Radius 10 visits at most 3 x 3 buckets, radius 16 at most 4 x 4.
    it = g.search(100.5f, 100.5f, 10);
    EXPECT_LE(it.u_max - it.u_min + 1, 3u);
    it = g.search(100.5f, 100.5f, 16);
    EXPECT_LE(it.u_max - it.u_min + 1, 4u);
    EXPECT_LE(it.v_max - it.v_min + 1, 4u);
}

TEST(bucket2d, search_finds_only_overlapping_buckets)
{
    bucket2d<pt> g(640, 480, 4);
    pt near(105, 98), far(140, 100), other_row(100, 130);
    for (pt* p : {&near, &far, &other_row})
        g.add_pt(p);
    // Visits columns and rows 5 to 6. near is about 5.4 away, beyond the radius, yet is returned
    // because search tests buckets, not distances.
    EXPECT_EQ(walk(g.search(100, 100, 5)), (std::vector<pt*>{&near}));
}

TEST(bucket2d, outside_points_land_in_border_buckets)
{
    bucket2d<pt> g(640, 480, 4);
    // 1e12 does not fit an int: truncate() turns corner into INT_MIN and INT_MAX, which clamp to
    // column 0 and row 29.
    pt left(-30, 100), top(100, -0.5f), right(5000, 100), bottom(100, 1e9f), corner(-1e12f, 1e12f);
    for (pt* p : {&left, &top, &right, &bottom, &corner})
        g.add_pt(p);
    EXPECT_EQ(g.idx(left.u, left.v), g.idx(0, 100));
    EXPECT_EQ(g.idx(right.u, right.v), g.idx(639, 100));
    EXPECT_EQ(g.idx(bottom.u, bottom.v), g.idx(100, 479));
    EXPECT_EQ(g.idx(corner.u, corner.v), g.idx(0, 479));

    EXPECT_EQ(g.closest_point(-30, 100, 2), &left);
    EXPECT_EQ(g.closest_point(100, -0.5f, 1), &top);
    EXPECT_EQ(g.closest_point(5000, 100, 1), &right);
    // Clamps to bucket (0, 0), which is empty: left is in row 6 and top in column 6.
    EXPECT_EQ(walk(g.search(-100, -100, 1)).size(), 0u);
    EXPECT_EQ(walk(g.search(2000, 100, 1)), (std::vector<pt*>{&right}));

    for (pt* p : {&left, &top, &right, &bottom, &corner})
        g.rm_pt(p);
    EXPECT_EQ(g.size(), 0);
    EXPECT_TRUE(g.begin().end());
}

TEST(bucket2d, closest_point)
{
    bucket2d<pt> g(640, 480, 4);
    pt at_radius(110, 100), inside(100, 106), tie_a(50, 45), tie_b(50, 55);
    for (pt* p : {&at_radius, &inside, &tie_a, &tie_b})
        g.add_pt(p);

    EXPECT_EQ(g.closest_point(300, 300, 10), nullptr);
    // Exactly at the radius is excluded.
    EXPECT_EQ(g.closest_point(100, 100, 6), nullptr);
    // inside is 6 away; at_radius is exactly 10 away, so it can only be found once the radius
    // exceeds 10.
    EXPECT_EQ(g.closest_point(100, 100, 10), &inside);
    EXPECT_EQ(g.closest_point(100, 100, 10.01f), &inside);
    g.rm_pt(&inside);
    EXPECT_EQ(g.closest_point(100, 100, 10), nullptr);
    EXPECT_EQ(g.closest_point(100, 100, 10.01f), &at_radius);
    // Same distance: the earlier in grid order wins (tie_a's bucket row comes first).
    EXPECT_EQ(g.closest_point(50, 50, 8), &tie_a);
}

TEST(bucket2d, move_pt)
{
    bucket2d<pt> g(640, 480, 4);
    pt a(20, 20), b(21, 21), c(40, 20);
    for (pt* p : {&a, &b, &c})
        g.add_pt(p);
    // Within one bucket only the position changes: b stays first.
    g.move_pt(&a, 22, 23);
    EXPECT_EQ(a.u, 22);
    EXPECT_EQ(a.v, 23);
    EXPECT_EQ(walk(g.search(20, 20, 0)), (std::vector<pt*>{&b, &a}));
    // Across buckets it becomes the first of its new bucket.
    g.move_pt(&a, 41, 21);
    EXPECT_EQ(walk(g.search(20, 20, 0)), (std::vector<pt*>{&b}));
    EXPECT_EQ(walk(g.search(40, 20, 0)), (std::vector<pt*>{&a, &c}));
    EXPECT_EQ(g.size(), 3);
    // move_pt stored the new position, so rm_pt looks in column 2, where a now hangs.
    g.rm_pt(&a);
    EXPECT_EQ(walk(g.search(40, 20, 0)), (std::vector<pt*>{&c}));
}

TEST(bucket2d, removal_while_iterating)
{
    bucket2d<pt> g(640, 480, 4);
    std::vector<pt> pts;
    pts.reserve(200);
    for (int i = 0; i < 200; ++i)
        pts.emplace_back(float((i * 37) % 640), float((i * 53) % 480));
    for (pt& p : pts)
        g.add_pt(&p);
    int visited = 0;
    for (bucket2d<pt>::iterator it = g.begin(); !it.end();) {
        pt* p = it.elem();
        // Step first: ++ reads the link of the current element, which must still be in its list.
        ++it;
        g.rm_pt(p);
        ++visited;
    }
    EXPECT_EQ(visited, 200);
    EXPECT_EQ(g.size(), 0);
    EXPECT_TRUE(g.begin().end());
    for (unsigned i = 0; i < (g.buckets_max_u + 1) * (g.buckets_max_v + 1); ++i)
        EXPECT_EQ(g.buckets[i], nullptr);
}

TEST(bucket2d, setup_clears_the_grid)
{
    bucket2d<pt> g(64, 64, 4);
    pt a(5, 5);
    g.add_pt(&a);
    // New heads replace the old ones without visiting the elements, so a simply drops out. Buckets
    // of 8 pixels make a grid of 16 x 4.
    g.setup(128, 32, 3);
    EXPECT_EQ(g.size(), 0);
    EXPECT_EQ(g.buckets_max_u, 15u);
    EXPECT_EQ(g.buckets_max_v, 3u);
    EXPECT_TRUE(g.begin().end());
}

TEST(mlistDeathTest, removal_checks_the_root)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pt a(0, 0), b(0, 0);
    pt* root = &b;
    // a is passed with no neighbours, so it would have to be the root, but root points at b. Both
    // helpers must refuse that.
    EXPECT_DEATH(mlist_rm<pt>(0, &a.bucket_link, 0, &a, &root), "morvane/mlist.h:[0-9]+: Assertion `p==\\*root_ptr' failed");
    EXPECT_DEATH(rlist_rm<pt>(0, &a.bucket_link, 0, &a, &root), "Assertion `p==\\*root_ptr' failed");
}

TEST(mlist, rlist_moves_root_to_older_neighbour)
{
    pt a(0, 0), b(0, 0), c(0, 0);
    // a <- b <- c, rooted at c.
    a.bucket_link.next = &b;
    b.bucket_link.prev = &a;
    b.bucket_link.next = &c;
    c.bucket_link.prev = &b;
    pt* root = &c;
    // An rlist is rooted at its last element, the one without a next. Removing c therefore moves
    // root back to b and clears b's next; removing the final element leaves root null.
    rlist_rm(&b.bucket_link, &c.bucket_link, (mlist_elem<pt>*)0, &c, &root);
    EXPECT_EQ(root, &b);
    EXPECT_EQ(b.bucket_link.next, nullptr);
    rlist_rm(&a.bucket_link, &b.bucket_link, (mlist_elem<pt>*)0, &b, &root);
    EXPECT_EQ(root, &a);
    rlist_rm((mlist_elem<pt>*)0, &a.bucket_link, (mlist_elem<pt>*)0, &a, &root);
    EXPECT_EQ(root, nullptr);
}

}
