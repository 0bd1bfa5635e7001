#ifndef QTMORVANE_TESTING_QTMORVANE_PROGRAM_H
#define QTMORVANE_TESTING_QTMORVANE_PROGRAM_H

// The demo viewer for its tests: run as a process with keys and clicks sent
// to its window, or its main widget in the test's own process with the ticks
// made one by one and its drawing read back.

#include "gldisplay/testing/gl_support.h"
#include "gldisplay/testing/window_program.h"
#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/temp_files.h"
#include "qtmorvane/vsview.h"
#include "videosource/testing/video_files.h"
#include "videosource/videosource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace morvane_test {

// The badge the build drew, copied into the program's folder.
void install_badge(const TempDir& dir);

// The lines of a text, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

// qtmorvane started in dir with the words given.
class QtmorvaneProgram : public WindowProgram {
public:
    QtmorvaneProgram(const TempDir& dir, std::vector<std::string> args,
                     const std::vector<std::string>& environment = {});

    // Running with frames in its track store: the tracker is made (first
    // tick) and the title shows a frame rate, which a later tick sets.
    bool wait_running() const;
};

// The widget in the test's folder on an image sequence, its own timer
// stopped: the test makes the ticks.
class VSViewTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the frames and opens the widget on them, with the vocabulary of
    // recognition_files when with_words; nothing is ticked yet. Standard
    // output of the start is dropped.
    void open(const std::vector<cv::Mat>& frames, bool with_words = true);
    void tick(int n = 1);
    // Ticks with standard output captured; what they printed.
    std::string ticks(int n);
    // What the widget shows now, top row first.
    cv::Mat shown() { return view->renderImage(); }

    // The keypoints of the newest frame.
    std::vector<pyr_keypoint*> keypoints();

    TempDir dir;
    std::filesystem::path old_dir;
    char pattern[16] = "frame%03d.png";
    std::unique_ptr<VSView> view;
};

}

#endif
