#include "gldisplay/frame_recorder.h"

#include "gldisplay/testing/gl_support.h"

#include <opencv2/imgproc.hpp>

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
    // A missing folder is made; one whose place a file takes cannot be.
    const std::string made = dir + "/out/frame%04d.bmp";
    writeFile(dir + "/taken", "");
    const std::string lost = dir + "/taken/frame%04d.bmp";

    const cv::Mat pictures[] = {sampleImage("fruits.jpg")(cv::Rect(0, 0, 64, 48)).clone(),
                                sampleImage("box.png")(cv::Rect(0, 0, 64, 48)).clone()};
    TestBox box(64, 48);
    FrameRecorder recorder(pattern.c_str()), in_new_folder(made.c_str()), nowhere(lost.c_str());
    EXPECT_EQ(recorder.count(), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        box.setImage(&pictures[i % 2]);
        recorder.record(&box);
        in_new_folder.record(&box);
        // A picture that cannot be written still takes its number; the failure is told once.
        nowhere.record(&box);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              dir + "/taken: can't make the folder: Not a directory (later pictures that fail are not told)\n");
    EXPECT_EQ(recorder.count(), 3);
    EXPECT_EQ(nowhere.count(), 3);

    for (const std::string& folder : {dir, dir + "/out"})
        for (int i = 0; i < 3; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/frame%04d.bmp", i);
            const cv::Mat saved = cv::imread(folder + name);
            ASSERT_FALSE(saved.empty()) << folder << name;
            EXPECT_EQ(countDifferent(saved, pictures[i % 2]), 0) << name;
        }
    EXPECT_FALSE(std::filesystem::exists(dir + "/frame0003.bmp"));
}

// A full device: every picture's name leads to /dev/full, which opens but
// takes no byte. The first failure is told once, with the reason, whatever
// the format; the later ones are not.
TEST(FrameRecorder, a_full_device_is_told_once)
{
    TempDir dir("full");
    for (int i = 0; i < 3; ++i)
        for (const char* ext : {"bmp", "png"}) {
            char name[32];
            std::snprintf(name, sizeof name, "/frame%04d.%s", i, ext);
            std::filesystem::create_symlink("/dev/full", dir.dir + name);
        }
    const cv::Mat picture = sampleImage("fruits.jpg")(cv::Rect(0, 0, 64, 48)).clone();
    TestBox box(64, 48);
    box.setImage(&picture);
    for (const char* ext : {"bmp", "png"}) {
        const std::string pattern = dir.dir + "/frame%04d." + ext;
        FrameRecorder recorder(pattern.c_str());
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i)
            recorder.record(&box);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  dir.dir + "/frame0000." + ext +
                      ": can't write the picture: No space left on device (later pictures that fail are not told)\n");
        EXPECT_EQ(recorder.count(), 3);
    }
}

// Rendered off the screen: a widget whose window has not been shown yet at
// its size (as on a program's first tick) gives the whole picture at the
// widget's size, not the picture shrunk into the window's first size.
TEST(FrameRecorder, TheFirstPictureOfANewWindowIsWhole)
{
    cv::Mat picture;
    cv::resize(sampleImage("fruits.jpg"), picture, cv::Size(720, 500), 0, 0, cv::INTER_AREA);
    GLBox box;
    box.resize(720, 500);
    box.setImage(&picture);
    box.setupTransform();
    const cv::Mat shot = box.renderImage();
    ASSERT_EQ(shot.size(), picture.size());
    EXPECT_EQ(countDifferent(shot, picture), 0);
}

}
