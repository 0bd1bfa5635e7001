// The frame loop on awkward input: frames without keypoints in the two-stage
// call, and an image sequence whose images change size.
#include "qtmorvane/testing/qtmorvane_program.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using morvane_test::mean_difference;
using morvane_test::VSViewTest;

const cv::Size small(384, 288);

TEST_F(VSViewTest, pipelined_a_frame_left_without_keypoints_is_counted_and_its_colours_shown)
{
    std::vector<cv::Mat> frames = morvane_test::movie_frames("tree.avi", 9);
    for (int i : {3, 4, 6})
        frames[size_t(i)].setTo(cv::Scalar::all(i == 6 ? 200 : 0));
    open(frames, false);
    view->pipelined = true;
    for (int t = 1; t <= 9; ++t) {
        ticks(1);
        // Tick t returns the frame of tick t - 1; a blank one leaves the store
        // with its pyramid, and the widget shows the colour frame instead.
        if (t >= 2) {
            const bool blank = t - 2 == 3 || t - 2 == 4 || t - 2 == 6;
            EXPECT_NE(view->getImage(), nullptr);
            EXPECT_EQ(view->getImage() == &view->frame_image, blank) << t;
            const cv::Mat left = view->renderImage()(cv::Rect(0, 0, frames[0].cols, frames[0].rows));
            cv::Mat grey;
            cv::cvtColor(frames[size_t(t - 2)], grey, cv::COLOR_BGR2GRAY);
            cv::cvtColor(grey, grey, cv::COLOR_GRAY2BGR);
            EXPECT_LT(mean_difference(left, blank ? frames[size_t(t - 1)] : grey), 1.0) << t;
        }
    }
    ASSERT_TRUE(view->fps_stats.count(0));
    EXPECT_EQ(view->fps_stats[0].second, 3u);
}

TEST_F(VSViewTest, an_image_of_another_size_is_processed_at_the_size_of_the_first)
{
    std::vector<cv::Mat> frames = morvane_test::movie_frames("vtest.avi", 6, small);
    open(frames);
    cv::Mat other;
    cv::resize(frames[3], other, cv::Size(200, 150));
    cv::imwrite(dir.path("frame003.png"), other);
    testing::internal::CaptureStderr();
    ticks(6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    unsigned processed = 0;
    for (const auto& s : view->fps_stats)
        processed += s.second.second;
    EXPECT_EQ(processed, 6u);
    EXPECT_EQ(view->frame_image.size(), small);
}

}
