// Whether records may be appended to a file, and where its last whole record
// ends: descriptor files by their size, cluster files by their last cluster,
// both opened for appending as the appenders open them. A refused file is
// one its reader refuses too, and cut back to the end named it is taken.
#include "morvane/record_append.h"

#include "morvane/descfile.h"
#include "morvane/handles.h"
#include "morvane/id_cluster.h"
#include "morvane/le_io.h"
#include "morvane/testing/temp_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

using morvane::record_kind;
using morvane_test::TempDir;

std::string values(const std::vector<int64_t>& v)
{
    std::string bytes;
    for (int64_t x : v) {
        unsigned char b[4];
        morvane::store_le(b, uint32_t(x));
        bytes.append(reinterpret_cast<char*>(b), 4);
    }
    return bytes;
}

long long end_of(const std::string& path, record_kind kind)
{
    morvane::file_ptr f(std::fopen(path.c_str(), "a"));
    EXPECT_TRUE(f) << path;
    return f ? morvane::whole_records_end(f.get(), path.c_str(), kind) : -2;
}

std::string refusal_of(const std::string& path, record_kind kind)
{
    morvane::file_ptr f(std::fopen(path.c_str(), "a"));
    return f ? morvane::append_refusal(f.get(), path.c_str(), kind) : "not opened";
}

}

TEST(record_append, descriptor_files_end_in_a_whole_record_when_their_size_is_a_multiple_of_one)
{
    TempDir dir;
    const long long r = (long long)morvane::descriptor_record_size;
    const struct {
        long long size, end;
    } cases[] = {{0, 0}, {r, r}, {3 * r, 3 * r}, {1, 0}, {r - 1, 0}, {2 * r + 5, 2 * r}, {3 * r - 4, 2 * r}};
    for (const auto& c : cases) {
        const std::string path = dir.path("d.dat");
        morvane_test::writeFile(path, std::string(size_t(c.size), '\x3f'));
        EXPECT_EQ(end_of(path, record_kind::descriptors), c.end) << c.size;
        const std::string why = refusal_of(path, record_kind::descriptors);
        if (c.end == c.size)
            EXPECT_EQ(why, "") << c.size;
        else
            EXPECT_EQ(why, "ends in a cut record: the last whole record ends at byte " + std::to_string(c.end) +
                               " of " + std::to_string(c.size));
    }
    // A device is read as a stream: nothing to tell, nothing refused.
    EXPECT_EQ(end_of("/dev/null", record_kind::descriptors), -1);
    EXPECT_EQ(refusal_of("/dev/null", record_kind::descriptors), "");
}

TEST(record_append, cluster_files_end_in_a_whole_record_after_a_cluster_of_whole_pairs)
{
    TempDir dir;
    // A cluster longer than the reads from the end, to cross them.
    std::vector<int64_t> long_cluster = {-1, 1, 2, -1};
    for (int w = 1; w <= 1500; ++w) {
        long_cluster.push_back(w);
        long_cluster.push_back(w % 7 + 1);
    }
    const long long long_start = 12;
    const long long long_size = (long long)long_cluster.size() * 4;
    const struct {
        std::string bytes;
        long long end;
    } cases[] = {
        {"", 0},
        {values({-1, 5, 2}), 12},
        {values({-1, 5, 2, -1, 7, 1, 9, 3}), 32},
        {values({-1, 5, 2, -1}), 12},                    // a cluster without pairs
        {values({-1, 5, 2, -1, 7}), 12},                 // nor a whole one
        {values({-1, 5, 2, -1, 7, 1, 9}), 24},           // the last pair cut after its word
        {values({-1, 5, 2, -1, 7, 1, 9, 3}) + std::string("\x01\x00", 2), 32},  // cut inside a word
        {values({-1, 5, 2, -1, 7, 1, 9}) + "\x03", 24},          // inside a count
        {values({-1, 5, 2}).substr(0, 3), 0},
        {values({5, 2, 7, 1}), 0},                       // no cluster starts in it
        {values(long_cluster), long_size},
        {values(long_cluster).substr(0, size_t(long_size - 6)), long_size - 8},
        {values(long_cluster).substr(0, size_t(long_start + 6)), long_start},
    };
    for (const auto& c : cases) {
        const std::string path = dir.path("c.bin");
        morvane_test::writeFile(path, c.bytes);
        const long long size = (long long)c.bytes.size();
        EXPECT_EQ(end_of(path, record_kind::clusters), c.end) << size;
        id_cluster_collection col(id_cluster_collection::QUERY_NORMALIZE);
        testing::internal::CaptureStderr();
        const bool loaded = col.load(path.c_str());
        testing::internal::GetCapturedStderr();
        if (c.end == size) {
            EXPECT_EQ(refusal_of(path, record_kind::clusters), "") << size;
            EXPECT_TRUE(loaded) << size;
            continue;
        }
        EXPECT_EQ(refusal_of(path, record_kind::clusters),
                  "ends in a cut record: the last whole record ends at byte " + std::to_string(c.end) + " of " +
                      std::to_string(size));
        EXPECT_FALSE(loaded) << size;
        // Cut back to where the message says, the file is taken.
        std::filesystem::resize_file(path, std::uintmax_t(c.end));
        EXPECT_EQ(refusal_of(path, record_kind::clusters), "") << size;
    }
}
