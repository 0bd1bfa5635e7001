#ifndef GLDISPLAY_GL_TEST_SUPPORT_H
#define GLDISPLAY_GL_TEST_SUPPORT_H

// Shared by the display tests: the Qt application, a GLBox that draws a test's overlay,
// and the sample images.

#include "gldisplay/glbox.h"

#include <QApplication>
#include <QtTest/QTest>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <functional>
#include <string>
#include <vector>

// One Qt application for the whole test program, made only when tests run (listing the
// tests needs no display). It lives until the process ends: closing its display would
// unload Mesa's driver before LeakSanitizer can name the driver's own allocations.
class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "gldisplay_tests";
        static char* argv[] = {name, nullptr};
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
    }
};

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
    TestBox(int w, int h)
    {
        resize(w, h);
        show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(this));
        makeCurrent();
    }

protected:
    void paintGL() override
    {
        GLBox::paintGL();
        if (overlay) {
            setImageSpace();
            overlay();
        }
    }
};

inline cv::Mat sampleImage(const char* name, int flags = cv::IMREAD_COLOR)
{
    cv::Mat im = cv::imread(std::string(MORVANE_SAMPLE_DATA) + "/" + name, flags);
    EXPECT_FALSE(im.empty()) << name;
    return im;
}

// Number of pixels where a and b differ by more than tolerance in some channel.
inline int countDifferent(const cv::Mat& a, const cv::Mat& b, int tolerance = 0)
{
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.type(), b.type());
    if (a.size() != b.size() || a.type() != b.type())
        return -1;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat over = diff.reshape(1) > tolerance;
    return cv::countNonZero(over);
}

// Images GL cannot take as they are, made from a real colour image, each with the end
// of the message it gets.
struct UnsupportedImage {
    cv::Mat image;
    const char* problem;
};
inline std::vector<UnsupportedImage> unsupportedImages(const cv::Mat& bgr)
{
    cv::Mat wide, two, planes[3];
    bgr.convertTo(wide, CV_16U, 256);
    cv::split(bgr, planes);
    cv::merge(planes, 2, two);
    return {{wide, "unsupported pixel type.\n"}, {two, "unsupported number of channels.\n"}};
}

// A filled axis-aligned rectangle in the current coordinates and colour.
inline void fillRect(float x0, float y0, float x1, float y1)
{
    glBegin(GL_QUADS);
    glVertex2f(x0, y0);
    glVertex2f(x1, y0);
    glVertex2f(x1, y1);
    glVertex2f(x0, y1);
    glEnd();
}

#endif
