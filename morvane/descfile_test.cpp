/*
 * Writes small descriptor files and reads them back through both the sequential reader and the
 * mapping, comparing descriptors byte for byte. It also covers the raw layout on disk, the
 * skipping of invalid descriptors, and what happens when a file is missing, empty or on a full
 * device.
 */
#include "morvane/descfile.h"

#include "morvane/handles.h"
#include "morvane/le_io.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/sample_patches.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

using morvane_test::temp_path;

// Each value is a multiple of 1/256 and exact in a float, so memcmp can compare whole descriptors.
// The seed sets the integer part, which keeps the records of one file distinct.
std::vector<float> pattern(int seed)
{
    std::vector<float> v(256);
    for (int i = 0; i < 256; ++i)
        v[i] = seed + i / 256.0f;
    return v;
}

TEST(descriptor_file, records_round_trip)
{
    std::string path = temp_path("round.dat");
    morvane::file_ptr f(std::fopen(path.c_str(), "wb"));
    const int32_t links[] = {-1, 0, 1028, -1, 7};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(morvane::write_descriptor_record(f.get(), links[i], pattern(i).data()));
    // A record cut short by a crash of the writer.
    std::fwrite("\x01\x02\x03", 1, 3, f.get());
    // Closing flushes the buffered records, so it has to come before the file is opened for
    // reading.
    ASSERT_TRUE(morvane::close_file(f));

    morvane::descriptor_reader r;
    ASSERT_TRUE(r.open(path.c_str()));
    int32_t link;
    float d[256];
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(r.next(link, d));
        EXPECT_EQ(link, links[i]);
        EXPECT_EQ(std::memcmp(d, pattern(i).data(), sizeof(d)), 0);
    }
    // Only the three stray bytes are left here, too few for a record.
    EXPECT_FALSE(r.next(link, d));

    morvane::descriptor_map m;
    ASSERT_TRUE(m.open(path.c_str()));
    // The file has 5 * 1028 + 3 = 5143 bytes, and the integer division by 1028 drops the
    // remainder.
    ASSERT_EQ(m.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(m.link(i), links[i]);
        EXPECT_EQ(std::memcmp(m.descriptor(i), pattern(i).data(), sizeof(d)), 0);
    }

    // Byte layout: little-endian link, then the floats.
    morvane::file_ptr raw(std::fopen(path.c_str(), "rb"));
    unsigned char rec[1028 * 2];
    ASSERT_EQ(std::fread(rec, 1, sizeof(rec), raw.get()), sizeof(rec));
    EXPECT_EQ(std::memcmp(rec, "\xff\xff\xff\xff", 4), 0);
    // Float 128 of record 0 is 0 + 128 / 256 = 0.5. The next check finds the link of record 1 at
    // byte 1028, so there is no padding between records.
    EXPECT_EQ(morvane::load_le<float>(rec + 4 + 4 * 128), 0.5f);
    EXPECT_EQ(morvane::load_le<int32_t>(rec + 1028), 0);
    std::remove(path.c_str());
}

TEST(descriptor_file, writers_skip_invalid_descriptors)
{
    cv::Mat grey = cv::imread(morvane_test::sample_path("box.png"), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(grey.empty());
    patch_tagger::descriptor valid, invalid;
    patch_tagger::singleton()->cmp_descriptor(morvane_test::patch_at(grey, morvane_test::sample_patch_centres(grey, 1).at(0)),
                                              &valid, 0, 0);
    ASSERT_GT(valid.total, 0u);

    std::string path = temp_path("skip.dat");
    // Append mode keeps what the path already holds, so the check for exactly one record relies on
    // starting without an old file.
    morvane::file_ptr f(std::fopen(path.c_str(), "ab"));
    testing::internal::CaptureStdout();
    // The default-constructed descriptor has a total of 0, which is refused before anything
    // reaches the file. The valid one written next must therefore be the first record read back.
    EXPECT_FALSE(morvane::write_descriptor(f.get(), invalid, -1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "save_descriptors: total==0!\n");
    EXPECT_TRUE(morvane::write_descriptor(f.get(), valid, -1));
    ASSERT_TRUE(morvane::close_file(f));

    morvane::descriptor_reader r;
    ASSERT_TRUE(r.open(path.c_str()));
    int32_t link;
    float d[256], expected[256];
    valid.array(expected);
    ASSERT_TRUE(r.next(link, d));
    EXPECT_EQ(link, -1);
    EXPECT_EQ(std::memcmp(d, expected, sizeof(d)), 0);
    EXPECT_FALSE(r.next(link, d));
    std::remove(path.c_str());
}

TEST(descriptor_file, failures)
{
    morvane::file_ptr full(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(full);
    // Without this, the 1028 bytes could sit in the stdio buffer and fwrite would report success;
    // unbuffered, the device's error shows up in the call itself.
    std::setvbuf(full.get(), 0, _IONBF, 0);
    EXPECT_FALSE(morvane::write_descriptor_record(full.get(), -1, pattern(0).data()));

    testing::internal::CaptureStderr();
    morvane::descriptor_reader r;
    EXPECT_FALSE(r.open("/nonexistent.dat"));
    morvane::descriptor_map m;
    EXPECT_FALSE(m.open("/nonexistent.dat"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "/nonexistent.dat: No such file or directory\n/nonexistent.dat: No such file or directory\n");
    int32_t link;
    float d[256];
    // A reader whose open failed holds no stream and reports the end at once, and the failed map
    // counts zero records.
    EXPECT_FALSE(r.next(link, d));
    EXPECT_EQ(m.size(), 0u);

    // An empty file holds no record.
    std::string path = temp_path("empty.dat");
    morvane::file_ptr f(std::fopen(path.c_str(), "wb"));
    ASSERT_TRUE(morvane::close_file(f));
    // This reuses the map whose open failed above, so it also shows that a failure does not
    // prevent a later open.
    EXPECT_TRUE(m.open(path.c_str()));
    EXPECT_EQ(m.size(), 0u);
    std::remove(path.c_str());
}

}
