/*
 * Runs both readers over tables of accepted and refused texts, with ranges narrow enough to try
 * their edges.
 */
#include "morvane/option_values.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(option_values, only_whole_numbers_in_range_are_read)
{
    const struct {
        const char* text;
        bool ok;
        int value;
    } ints[] = {
        {"12", true, 12}, {"0", true, 0}, {"-3", true, -3}, {"abc", false, 0}, {"", false, 0},
        {"12x", false, 0}, {"1.5", false, 0}, {"101", false, 0}, {"-4", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const auto& c : ints) {
        // 77 is no expected value, so finding it afterwards shows that a refused text left the
        // output alone. With the range -3 to 100, "-4" and "101" each miss by one.
        int v = 77;
        EXPECT_EQ(morvane::read_int_value(c.text, -3, 100, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 77) << c.text;
    }
    int v = 0;
    // The upper bound itself is accepted, here the largest int.
    EXPECT_TRUE(morvane::read_int_value("2147483647", 0, INT_MAX, &v));
    EXPECT_EQ(v, INT_MAX);

    const struct {
        const char* text;
        bool ok;
        double value;
    } numbers[] = {
        {"0.7", true, 0.7}, {"-1", true, -1}, {"1e-3", true, 1e-3}, {"abc", false, 0}, {"0.5.", false, 0},
        {"nan", false, 0},  {"inf", false, 0}, {"1e999", false, 0}, {"2", false, 0},
    };
    for (const auto& c : numbers) {
        double d = 77;
        EXPECT_EQ(morvane::read_number_value(c.text, -1, 1, &d), c.ok) << c.text;
        EXPECT_EQ(d, c.ok ? c.value : 77) << c.text;
    }
}

}
