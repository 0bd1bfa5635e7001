/*
 * Checks that vecmap holds one pair per key in comparator order through insertion, lookup, erasure
 * and copying, first with the default ascending order and then with std::greater.
 */
#include "morvane/vecmap.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(vecmap, keeps_pairs_sorted_by_key)
{
    vecmap<unsigned, int> m;
    m.reserve(8);
    for (unsigned k : {5u, 1u, 9u, 3u})
        m[k] = int(k) * 10;
    m[5] = 7;  // present: no new pair
    ASSERT_EQ(m.size(), 4u);
    std::vector<std::pair<unsigned, int>> got(m.begin(), m.end());
    EXPECT_EQ(got, (std::vector<std::pair<unsigned, int>>{{1, 10}, {3, 30}, {5, 7}, {9, 90}}));

    EXPECT_EQ(m.lower_bound(4)->first, 5u);
    EXPECT_EQ(m.lower_bound(10), m.end());
    EXPECT_EQ(m.find(4), m.end());
    EXPECT_EQ(m.find(9)->second, 90);

    EXPECT_TRUE(m.erase(3));
    EXPECT_FALSE(m.erase(3));
    EXPECT_EQ(m.size(), 3u);
    EXPECT_TRUE(m.key_compare(*m.begin(), *m.find(9)));

    vecmap<unsigned, int> copy(m);
    copy[2] = 1;
    EXPECT_EQ(copy.size(), 4u);
    EXPECT_EQ(m.size(), 3u);
}

TEST(vecmap, uses_the_given_order)
{
    vecmap<int, int, std::greater<int>> m;
    m[1] = 1;
    m[3] = 3;
    m[2] = 2;
    EXPECT_EQ(m.begin()->first, 3);
    EXPECT_EQ(m.lower_bound(2)->first, 2);
    // Under std::greater the keys lie as 3, 2, 1, and 0 would come after them, so no pair
    // qualifies and the result is end().
    EXPECT_EQ(m.lower_bound(0), m.end());
}

}
