#ifndef GLDISPLAY_TESTING_GL_SUPPORT_H
#define GLDISPLAY_TESTING_GL_SUPPORT_H

// For the tests of the display classes and the graphical programs: the Qt
// application, a GLBox that draws a test's overlay, image comparisons, and
// windows driven as a person would with xdotool.

#include "gldisplay/glbox.h"
#include "morvane/testing/temp_files.h"

#include <QApplication>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <functional>
#include <string>
#include <vector>

namespace morvane_test {

// One Qt application for the whole test program, made only when tests run (listing the
// tests needs no display). It lives until the process ends: closing its display would
// unload Mesa's driver before LeakSanitizer can name the driver's own allocations.
class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
};

// Registered here, in every test program that includes this header: an object
// of a static library alone would not be linked in.
inline ::testing::Environment* const qt_application_environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

// A GLBox that draws `overlay` in image space over the image, as the main widgets do,
// and lets the tests see its state.
class TestBox : public GLBox {
public:
    std::function<void()> overlay;

    using GLBox::affine;
    using GLBox::last_pos;
    using GLBox::mouseMoveEvent;
    using GLBox::mousePressEvent;
    using GLBox::sx;
    using GLBox::sy;
    using GLBox::tex_height;
    using GLBox::tex_width;
    using GLBox::texture;
    using GLBox::tx;
    using GLBox::ty;
    using GLBox::wheelEvent;

    // Shown at w x h, exposed and with its GL context current.
    TestBox(int w, int h);

protected:
    void paintGL() override;
};

// A sample image; the test fails when it is missing.
cv::Mat sampleImage(const char* name, int flags = cv::IMREAD_COLOR);

// Number of pixels where a and b differ by more than tolerance in some channel.
int countDifferent(const cv::Mat& a, const cv::Mat& b, int tolerance = 0);

// Mean absolute difference of a and b over every channel of every pixel.
double mean_difference(const cv::Mat& a, const cv::Mat& b);

// Images GL cannot take as they are, made from a real colour image, each with the end
// of the message it gets.
struct UnsupportedImage {
    cv::Mat image;
    const char* problem;
};
std::vector<UnsupportedImage> unsupportedImages(const cv::Mat& bgr);

// Pixels of a BGR image in the colour of one channel: it strong, the other two weak.
cv::Mat pure(const cv::Mat& bgr, int channel);

// Whether mask has a pixel in the square of side 2r + 1 around (u, v).
bool any_in(const cv::Mat& mask, float u, float v, int r);

// The line segments GL would draw for draw under the current matrices, by its
// feedback mode: window coordinates (y up), both ends of every segment.
std::vector<cv::Point2f> feedback_line_ends(const std::function<void()>& draw);

// A filled axis-aligned rectangle in the current coordinates and colour.
void fillRect(float x0, float y0, float x1, float y1);

// xdotool with its arguments, run in dir; its standard output.
std::string xdotool(const TempDir& dir, std::vector<std::string> args);

}

#endif
