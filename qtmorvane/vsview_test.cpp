// The frame loop on awkward input: frames without keypoints in the two-stage
// call, and an image sequence whose images change size.
#include "qtmorvane/testing/qtmorvane_program.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>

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

// opencv-doc's six pictures pic1.png to pic6.png, with and without "-p":
// each one is processed, scripted, drawn and recorded once, in order, the
// last included. Pipelined, the end of the sequence takes the last picture
// out of the call before the run ends.
TEST_F(VSViewTest, every_picture_of_a_sequence_is_processed_and_recorded_once_in_order)
{
    std::vector<cv::Mat> pictures;
    for (int i = 1; i <= 6; ++i)
        pictures.push_back(morvane_test::sampleImage(("pic" + std::to_string(i) + ".png").c_str()));
    for (bool pipelined : {false, true}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "direct");
        std::filesystem::remove_all(dir.path("out"));
        open(pictures, false);
        view->pipelined = pipelined;
        view->record_frames = true;
        for (int i = 0; i < 6; ++i)
            view->script[i].push_back({VSView::script_instruction::ECHO, "picture " + std::to_string(i + 1)});
        // The seventh fetch starts the sequence again: the end.
        const std::string out = ticks(7);
        EXPECT_FALSE(view->isVisible());
        std::string echoed;
        for (const std::string& line : morvane_test::lines_of(out))
            if (line.find(": picture ") != std::string::npos)
                echoed += line.substr(line.size() - 1);
        EXPECT_EQ(echoed, "123456") << out;
        EXPECT_EQ(view->successful + view->wrong, 6);
        unsigned processed = 0;
        for (const auto& st : view->fps_stats)
            processed += st.second.second;
        EXPECT_EQ(processed, 6u);

        // Picture by picture (pipelined the grey level 0 of the frame that came back).
        std::string seen;
        for (int i = 0; i < morvane_test::count_files(dir.path("out"), "frame"); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "out/frame%04d.bmp", i);
            const cv::Mat rec = cv::imread(dir.path(name));
            ASSERT_GE(rec.cols, pictures[0].cols) << i;
            const cv::Mat left = rec(cv::Rect(0, 0, pictures[0].cols, pictures[0].rows));
            auto difference = [&](int k) {
                cv::Mat expected = pictures[size_t(k)], grey;
                if (pipelined) {
                    cv::cvtColor(expected, grey, cv::COLOR_BGR2GRAY);
                    cv::cvtColor(grey, expected, cv::COLOR_GRAY2BGR);
                }
                return mean_difference(left, expected);
            };
            int best = 0;
            for (int k = 1; k < 6; ++k)
                if (difference(k) < difference(best))
                    best = k;
            EXPECT_LT(difference(best), 1.0) << i;
            seen += std::to_string(best + 1);
        }
        EXPECT_EQ(seen, "123456");
        view.reset();
    }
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
