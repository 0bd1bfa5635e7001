#include "gldisplay/frame_recorder.h"

#include "gldisplay/testing/gl_support.h"

#include <cstdio>
#include <filesystem>

namespace {

using namespace morvane_test;

TEST(FrameRecorder, NumbersEveryPictureOnceFromZeroAndSkipsNoNumber)
{
    TempDir top("recorder");
    // A long name: no fixed-size buffer cuts it.
    const std::string dir = top.path("a_folder_whose_name_is_longer_than_any_short_buffer_for_file_names");
    std::filesystem::create_directories(dir);
    const std::string pattern = dir + "/frame%04d.bmp";
    const std::string lost = dir + "/no_such_folder/frame%04d.bmp";

    const cv::Mat pictures[] = {sampleImage("fruits.jpg")(cv::Rect(0, 0, 64, 48)).clone(),
                                sampleImage("box.png")(cv::Rect(0, 0, 64, 48)).clone()};
    TestBox box(64, 48);
    FrameRecorder recorder(pattern.c_str()), nowhere(lost.c_str());
    EXPECT_EQ(recorder.count(), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        box.setImage(&pictures[i % 2]);
        recorder.record(&box);
        // A picture that cannot be written still takes its number, silently.
        nowhere.record(&box);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(recorder.count(), 3);
    EXPECT_EQ(nowhere.count(), 3);
    EXPECT_FALSE(std::filesystem::exists(dir + "/no_such_folder"));

    for (int i = 0; i < 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame%04d.bmp", i);
        const cv::Mat saved = cv::imread(dir + name);
        ASSERT_FALSE(saved.empty()) << name;
        EXPECT_EQ(countDifferent(saved, pictures[i % 2]), 0) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/frame0003.bmp"));
}

}
