/*
 * Runs BmpVideoSource on temporary directories filled with numbered copies of sample pictures, and
 * checks which file each fetch delivers, where the sequence wraps and what a failed fetch leaves
 * untouched. The fixture keeps the decoded pixels of each picture it adds, so a frame is
 * recognised by its content and not by the id the source reports; play writes the two side by
 * side. The tests at the end need no files and cover the pattern check and the forming of names.
 */
#include "videosource/bmpvideosource.h"

#include "morvane/testing/sample_data.h"
#include "videosource/testing/video_files.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <map>

namespace {

using morvane_test::TempDir;

// Numbered copies of the chessboard views "left01.jpg"...: index i holds view i % 9 + 1.
class BmpTest : public testing::Test {
protected:
    // Both ends are included: 5 to 9 copies views 6, 7, 8, 9 and 1. Up to nine indices in a row
    // give different pictures, which delivered depends on.
    void makeFiles(int from, int to)
    {
        for (int i = from; i <= to; ++i)
            addFile(i, "left0" + std::to_string(i % 9 + 1) + ".jpg");
    }
    // The copy is decoded from its new place, so images holds exactly what OpenCV reads from that
    // file and can be compared without tolerance. The name must keep the form that pattern() gives
    // the source.
    void addFile(int i, const std::string& sample)
    {
        char name[64];
        std::snprintf(name, sizeof name, "img%04d.jpg", i);
        morvane_test::copyFile(morvane_test::sample_path(sample), tmp.path(name));
        images[i] = cv::imread(tmp.path(name), cv::IMREAD_COLOR);
    }
    // The index of the file whose image dst holds, -1 for none.
    int delivered(const cv::Mat& dst)
    {
        // Sizes are compared first because cv::norm needs matrices of equal size. A largest
        // difference of 0 means that the pixels all agree; of two equal pictures the lower index
        // wins, as the map is sorted.
        for (auto& im : images)
            if (im.second.size() == dst.size() && cv::norm(im.second, dst, cv::NORM_INF) == 0)
                return im.first;
        return -1;
    }
    // The source keeps a pointer into text, and the next call of pattern() assigns text anew. A
    // test therefore finishes fetching from one source before it makes another.
    BmpVideoSource source(int first = -1, int last = -1)
    {
        return BmpVideoSource(pattern(), first, last);
    }
    char* pattern()
    {
        text = tmp.path("img%04d.jpg");
        return &text[0];
    }
    // Fetches n frames, giving "file:id" for each.
    std::string play(BmpVideoSource& s, int n)
    {
        std::string seen;
        // The size and type of the chessboard views, so that nothing is scaled and delivered can
        // find an exact match.
        cv::Mat dst(480, 640, CV_8UC3);
        for (int k = 0; k < n; ++k) {
            EXPECT_TRUE(s.getFrame(dst));
            seen += (k ? " " : "") + std::to_string(delivered(dst)) + ":" + std::to_string(s.getId());
        }
        return seen;
    }

    TempDir tmp;
    std::map<int, cv::Mat> images;
    std::string text;
};

TEST_F(BmpTest, plays_in_order_and_wraps_at_the_first_missing_file)
{
    // Nothing exists at 0 to 4, so initialize has to search forward and moves first to 5.
    makeFiles(5, 9);
    BmpVideoSource s = source();
    ASSERT_TRUE(s.initialize());
    EXPECT_EQ(s.first, 5);
    int w = 0, h = 0;
    s.getSize(w, h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_STREQ(s.getStreamType(), "BmpVideoSource");
    EXPECT_EQ(s.getStreamName(), s.pattern);

    // The programs' first fetch, stopped, does not advance.
    EXPECT_FALSE(s.isPlaying());
    EXPECT_EQ(s.getId(), 5);
    EXPECT_EQ(play(s, 2), "5:5 5:5");
    s.start();
    // The stopped fetches left index at 5, so playing begins with that file. File 10 is missing,
    // which brings 5 back after 9.
    EXPECT_EQ(play(s, 7), "5:5 6:6 7:7 8:8 9:9 5:5 6:6");
    s.stop();
    // Stopping keeps the place: 6 was read last, so 7 is next and is repeated.
    EXPECT_EQ(play(s, 2), "7:7 7:7");
}

TEST_F(BmpTest, last_index_wraps_without_reading_its_file)
{
    makeFiles(5, 9);
    // File 8 exists but is the wrap point, so only 5, 6 and 7 are played.
    BmpVideoSource s = source(-1, 8);
    ASSERT_TRUE(s.initialize());
    s.start();
    // The last file read keeps its number; the fetch after it goes lower.
    EXPECT_EQ(play(s, 6), "5:5 6:6 7:7 5:5 6:6 7:7");

    // At or below the first index it is never met.
    BmpVideoSource low = source(6, 6);
    ASSERT_TRUE(low.initialize());
    low.start();
    // File 6 is delivered although last is 6 too, and the pass ends only at the missing 10.
    EXPECT_EQ(play(low, 5), "6:6 7:7 8:8 9:9 6:6");
}

TEST_F(BmpTest, missing_index_goes_back_to_the_first)
{
    makeFiles(0, 2);
    makeFiles(4, 5);
    // Starting at 1 leaves file 0 out, and the gap at 3 keeps 4 and 5 from being reached.
    BmpVideoSource s = source(1);
    ASSERT_TRUE(s.initialize());
    EXPECT_EQ(s.first, 1);
    s.restart(); // the inherited restart plays
    EXPECT_TRUE(s.isPlaying());
    EXPECT_EQ(play(s, 4), "1:1 2:2 1:1 2:2");
}

TEST_F(BmpTest, destination_of_another_size_or_grey)
{
    addFile(0, "baboon.jpg");
    addFile(1, "fruits.jpg");
    BmpVideoSource s = source();
    ASSERT_TRUE(s.initialize());
    s.start();
    cv::Mat small(240, 320, CV_8UC3), expected;
    ASSERT_TRUE(s.getFrame(small));
    // The destination's size decides: the picture is scaled to 320x240 with the same interpolation
    // as here, so that no pixel may differ.
    cv::resize(images[0], expected, small.size(), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(small, expected, cv::NORM_INF), 0);

    cv::Mat grey(480, 512, CV_8UC1);
    const uchar* buffer = grey.data;
    ASSERT_TRUE(s.getFrame(grey));
    EXPECT_EQ(grey.data, buffer); // filled, not replaced
    // The reference is decoded straight to grey. Converting the colour picture afterwards could
    // round differently, and no difference is allowed here.
    EXPECT_EQ(cv::norm(grey, cv::imread(tmp.path("img0001.jpg"), cv::IMREAD_GRAYSCALE),
                       cv::NORM_INF),
              0);
    int w, h;
    s.getSize(w, h); // the size of the file read last
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 480);
}

TEST_F(BmpTest, pattern_without_conversion_repeats_one_file)
{
    morvane_test::copyFile(morvane_test::sample_path("left03.jpg"), tmp.path("still.jpg"));
    // The key 3 is only the label that delivered returns for this picture; it is no index of the
    // source.
    images[3] = cv::imread(tmp.path("still.jpg"));
    text = tmp.path("still.jpg");
    BmpVideoSource s(&text[0], -1, -1);
    ASSERT_TRUE(s.initialize());
    s.start();
    // Every index names the same file, so the picture stays while the id goes on counting.
    EXPECT_EQ(play(s, 3), "3:0 3:1 3:2");
}

TEST_F(BmpTest, no_image_file_up_to_index_1001)
{
    // A file that is no image counts as missing; one at 1001 is the last found.
    morvane_test::writeFile(tmp.path("img0000.jpg"), "not an image");
    BmpVideoSource none = source();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(none.initialize());
    int w = -1, h = -1;
    none.getSize(w, h); // no crash, and a size that draws nothing
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    addFile(1001, "left01.jpg");
    BmpVideoSource late = source();
    ASSERT_TRUE(late.initialize());
    EXPECT_EQ(late.first, 1001);
    addFile(1002, "left02.jpg");
    BmpVideoSource beyond = source(1002);
    EXPECT_TRUE(beyond.initialize()); // from above 1000, one try
    BmpVideoSource after = source(1003);
    EXPECT_FALSE(after.initialize());
}

TEST_F(BmpTest, first_file_lost_after_opening)
{
    makeFiles(0, 1);
    BmpVideoSource s = source();
    ASSERT_TRUE(s.initialize());
    // The file still exists but no longer decodes, after initialize has accepted it.
    morvane_test::writeFile(tmp.path("img0000.jpg"), "truncated");
    // A known colour, to show that the failed fetch writes nothing into dst.
    cv::Mat dst(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.getFrame(dst));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot open images from file");
    EXPECT_EQ(dst.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    EXPECT_EQ(s.index, 0);

    // Before any size was known, getSize searches on and does not crash.
    BmpVideoSource fresh = source();
    int w, h;
    fresh.getSize(w, h);
    EXPECT_EQ(w, 640);
    // File 0 is passed over because it does not decode, and the search stops at file 1.
    EXPECT_EQ(fresh.index, 1);
}

TEST_F(BmpTest, index_at_the_top_of_the_range_wraps)
{
    morvane_test::copyFile(morvane_test::sample_path("left03.jpg"), tmp.path("still.jpg"));
    text = tmp.path("still.jpg");
    BmpVideoSource s(&text[0], INT_MAX, -1);
    ASSERT_TRUE(s.initialize());
    s.start();
    cv::Mat dst(480, 640, CV_8UC3);
    EXPECT_TRUE(s.getFrame(dst));
    // The number after INT_MAX does not fit an int, so index goes back to first, which is INT_MAX
    // itself here.
    EXPECT_EQ(s.index, INT_MAX);
    EXPECT_EQ(s.getId(), INT_MAX); // the file just read, a wrap or not
}

TEST(BmpPattern, only_one_integer_conversion_is_accepted)
{
    for (const char* ok : {"default%04d.bmp", "plain.bmp", "%d", "a%%b%-5i", "%+.3d%%", "%#x",
                           "% o", "%X.png", "%4096d"})
        EXPECT_EQ(BmpVideoSource::checkPattern(ok), nullptr) << ok;
    // Refused are conversions of another type or size, a second argument, a positional one, an
    // unfinished conversion, and a width or precision that is too large. The last width does not
    // even fit an int.
    for (const char* bad : {"%s.bmp", "%n", "%*d", "%.*d", "%d%d", "%ld", "%1$d", "%f",
                            "frame%", "%04", "%4097d", "%.99999d", "%999999999999d"})
        EXPECT_NE(BmpVideoSource::checkPattern(bad), nullptr) << bad;
}

TEST(BmpPattern, refused_pattern_is_reported_and_never_formatted)
{
    // Formatting this would make %s read and %n write through pointers that nobody passed.
    char pattern[] = "frame%s%n.bmp";
    BmpVideoSource s(pattern, -1, -1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.initialize());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "frame%s%n.bmp: file-name pattern must hold at most one integer conversion such "
              "as %04d\n");
    EXPECT_EQ(s.fileName(3), nullptr);
    cv::Mat dst(4, 4, CV_8UC3);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.getFrame(dst));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cannot open images from file");
}

TEST(BmpPattern, file_names_have_no_length_limit)
{
    std::string text = std::string(300, 'd') + "%0600d.png";
    BmpVideoSource s(&text[0], -1, -1);
    const char* name = s.fileName(42);
    ASSERT_NE(name, nullptr);
    // The field is 600 wide, so 42 gets 598 zeros in front and the whole name has 300 + 600 + 4 =
    // 904 characters.
    EXPECT_EQ(std::string(name), std::string(300, 'd') + std::string(598, '0') + "42.png");
}

}
