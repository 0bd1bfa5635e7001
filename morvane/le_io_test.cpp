/*
 * Checks that values are laid out in memory lowest byte first and that they survive a trip through
 * a file. Reads must follow the order and types of the writes.
 */
#include "morvane/le_io.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(le_io, byte_layout)
{
    unsigned char b[4];
    morvane::store_le<int32_t>(b, -1);
    EXPECT_EQ(b[0], 0xff);
    EXPECT_EQ(b[3], 0xff);
    morvane::store_le<uint32_t>(b, 0x01020304u);
    EXPECT_EQ(b[0], 0x04);
    EXPECT_EQ(b[1], 0x03);
    EXPECT_EQ(b[2], 0x02);
    EXPECT_EQ(b[3], 0x01);
    // 1.0f is 0x3f800000 in IEEE 754, hence 0x80 in byte 2 and 0x3f in byte 3.
    morvane::store_le<float>(b, 1.0f);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[2], 0x80);
    EXPECT_EQ(b[3], 0x3f);
    EXPECT_EQ(morvane::load_le<float>(b), 1.0f);
}

TEST(le_io, file_round_trip_and_short_read)
{
    FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    EXPECT_TRUE(morvane::write_le<uint8_t>(f, 0xab));
    EXPECT_TRUE(morvane::write_le<int32_t>(f, -123456));
    EXPECT_TRUE(morvane::write_le<float>(f, -0.25f));
    EXPECT_TRUE(morvane::write_le<uint64_t>(f, (uint64_t(7) << 32) | 9));
    // 1 + 4 + 4 + 8 bytes: nothing is padded.
    EXPECT_EQ(std::ftell(f), 17);
    std::rewind(f);
    uint8_t m = 0;
    int32_t i = 0;
    float x = 0;
    uint64_t w = 0;
    EXPECT_TRUE(morvane::read_le(f, m));
    EXPECT_TRUE(morvane::read_le(f, i));
    EXPECT_TRUE(morvane::read_le(f, x));
    EXPECT_TRUE(morvane::read_le(f, w));
    EXPECT_EQ(m, 0xab);
    EXPECT_EQ(i, -123456);
    EXPECT_EQ(x, -0.25f);
    EXPECT_EQ(w, (uint64_t(7) << 32) | 9);
    // At end of file read_le must fail and leave its target alone.
    int32_t untouched = 42;
    EXPECT_FALSE(morvane::read_le(f, untouched));
    EXPECT_EQ(untouched, 42);
    std::fclose(f);
}

}
