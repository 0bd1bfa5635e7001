#include "videosource/opencvvideosource.h"

#include "morvane/testing/sample_data.h"
#include "videosource/testing/video_files.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace {

const std::string movie = morvane_test::sample_path("vtest.avi"); // 768 x 576, 10 frames per second

// The first frames of the movie as OpenCV reads them.
std::vector<cv::Mat> firstFrames(int n)
{
    cv::VideoCapture c(movie);
    std::vector<cv::Mat> frames(n);
    for (cv::Mat& f : frames)
        c.read(f);
    return frames;
}

TEST(OpenCVVideoSource, movie_frames_with_growing_position)
{
    std::string text = movie;
    OpenCVVideoSource s(&text[0], -1, -1);
    ASSERT_TRUE(s.initialize());
    EXPECT_TRUE(s.is_file);
    EXPECT_TRUE(s.isPlaying());
    EXPECT_STREQ(s.getStreamType(), "OpenCVVideoSource");
    EXPECT_EQ(s.getStreamName(), s.source);
    int w, h;
    s.getSize(w, h);
    EXPECT_EQ(w, 768);
    EXPECT_EQ(h, 576);

    // The frame read for the size is the first delivered: no frame is skipped.
    std::vector<cv::Mat> frames = firstFrames(4);
    cv::Mat dst(h, w, CV_8UC3);
    for (int k = 0; k <= 2; ++k) {
        ASSERT_TRUE(s.getFrame(dst));
        EXPECT_EQ(cv::norm(dst, frames[k], cv::NORM_INF), 0) << k;
        EXPECT_EQ(s.getId(), 100 * k); // milliseconds, not frames
    }
    EXPECT_EQ(s.frame_count, 3);

    // Stopped, the held frame comes again without reading.
    s.stop();
    ASSERT_TRUE(s.getFrame(dst));
    EXPECT_EQ(cv::norm(dst, frames[2], cv::NORM_INF), 0);
    EXPECT_EQ(s.getId(), 200);

    // Grey when asked, at any size.
    s.start();
    cv::Mat grey(h, w, CV_8UC1), expected;
    ASSERT_TRUE(s.getFrame(grey));
    cv::cvtColor(frames[3], expected, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::norm(grey, expected, cv::NORM_INF), 0);
    EXPECT_EQ(s.getId(), 300);
    cv::Mat small(h / 2, w / 2, CV_8UC1);
    EXPECT_TRUE(s.getFrame(small));
}

TEST(OpenCVVideoSource, end_of_movie_leaves_the_destination)
{
    std::string text = movie;
    OpenCVVideoSource s(&text[0], -1, -1);
    ASSERT_TRUE(s.initialize());
    cv::Mat dst(576, 768, CV_8UC3);
    ASSERT_TRUE(s.getFrame(dst)); // the frame read for the size
    ASSERT_TRUE(s.capture.set(cv::CAP_PROP_POS_FRAMES, 793)); // near the end of 795
    int fetched = 0;
    while (s.getFrame(dst))
        ++fetched;
    EXPECT_EQ(fetched, 2);
    cv::Mat last = dst.clone();
    EXPECT_FALSE(s.getFrame(dst));
    EXPECT_EQ(cv::norm(dst, last, cv::NORM_INF), 0);
    s.stop();
    EXPECT_FALSE(s.getFrame(dst)); // nothing held to repeat
    int w, h;
    s.getSize(w, h);
    EXPECT_EQ(w, 768); // the size of the last frame
    EXPECT_EQ(h, 576);
}

// No camera here: a movie read as one shows how a camera's position counts fetches.
TEST(OpenCVVideoSource, camera_position_counts_fetches)
{
    std::string text = movie;
    OpenCVVideoSource s(&text[0], -1, -1);
    ASSERT_TRUE(s.initialize());
    s.is_file = false;
    int w, h;
    s.getSize(w, h);
    EXPECT_EQ(s.getId(), 0);
    cv::Mat dst(h, w, CV_8UC3);
    std::string ids;
    for (int k = 0; k < 3; ++k) {
        s.getFrame(dst);
        ids += std::to_string(s.getId());
    }
    s.stop();
    for (int k = 0; k < 2; ++k) {
        s.getFrame(dst);
        ids += std::to_string(s.getId());
    }
    EXPECT_EQ(ids, "12333");
}

TEST(OpenCVVideoSource, cameras_and_files_that_do_not_open)
{
    // "" and one digit mean a camera, anything else a file; none opens here.
    struct Case {
        const char* text;
        bool is_file;
    } cases[] = {{"", false}, {"0", false}, {"3", false}, {"12", true}, {"a", true}};
    for (const Case& c : cases) {
        std::string text = c.text;
        OpenCVVideoSource s(&text[0], 640, 480);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(s.initialize()) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.text;
        EXPECT_EQ(s.is_file, c.is_file) << c.text;
        EXPECT_EQ(s.getId(), 0);
        int w = -1, h = -1;
        s.getSize(w, h);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        cv::Mat dst(4, 4, CV_8UC3);
        EXPECT_FALSE(s.getFrame(dst));
    }
}

TEST(OpenCVVideoSource, file_that_opens_without_frames)
{
    morvane_test::TempDir tmp;
    std::string text = tmp.path("junk.png");
    morvane_test::writeFile(text, "not an image");
    ASSERT_TRUE(cv::VideoCapture(text).isOpened()); // as a one-frame movie
    OpenCVVideoSource s(&text[0], -1, -1);
    EXPECT_FALSE(s.initialize());
    EXPECT_FALSE(s.capture.isOpened()); // released at once
}

}
