/*
 * Gives display tests a live Qt application and GL window, and measures what was drawn either from
 * pixels or from GL's feedback records. Image checks reduce two images or a mask to one number or
 * yes/no. GL calls here need a current context, which constructing a TestBox provides.
 */
#include "gldisplay/testing/gl_support.h"

#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"

#include <QtTest/QTest>

#include <cmath>

namespace morvane_test {

void QtApplicationEnvironment::SetUp()
{
    // QApplication keeps references to argc and argv, so they must live as long as it does. The
    // static pointer also keeps a repeated SetUp from making a second application.
    static int argc = 1;
    static char name[] = "gldisplay_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

TestBox::TestBox(int w, int h)
{
    resize(w, h);
    show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(this));
    // Lets a test call GL directly, outside paintGL.
    makeCurrent();
}

void TestBox::paintGL()
{
    // The image goes first, so that the overlay lands on top of it.
    GLBox::paintGL();
    if (overlay) {
        setImageSpace();
        overlay();
    }
}

cv::Mat sampleImage(const char* name, int flags)
{
    cv::Mat im = cv::imread(sample_path(name), flags);
    EXPECT_FALSE(im.empty()) << name;
    return im;
}

int countDifferent(const cv::Mat& a, const cv::Mat& b, int tolerance)
{
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.type(), b.type());
    // absdiff would throw on a mismatch, so -1 is returned after the failed expectations.
    if (a.size() != b.size() || a.type() != b.type())
        return -1;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // With the channels laid out as single columns, each channel value over the tolerance counts:
    // a pixel off in all three adds 3.
    cv::Mat over = diff.reshape(1) > tolerance;
    return cv::countNonZero(over);
}

double mean_difference(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat d;
    cv::absdiff(a, b, d);
    return cv::mean(d.reshape(1))[0];
}

std::vector<UnsupportedImage> unsupportedImages(const cv::Mat& bgr)
{
    cv::Mat wide, two, planes[3];
    bgr.convertTo(wide, CV_16U, 256);
    cv::split(bgr, planes);
    cv::merge(planes, 2, two);
    return {{wide, "unsupported pixel type.\n"}, {two, "unsupported number of channels.\n"}};
}

cv::Mat pure(const cv::Mat& bgr, int channel)
{
    std::vector<cv::Mat> c;
    cv::split(bgr, c);
    cv::Mat a = c[size_t((channel + 1) % 3)], b = c[size_t((channel + 2) % 3)];
    // The additions saturate at 255, so a pixel with another channel at 195 or more is never
    // selected.
    return (c[size_t(channel)] > 100) & (c[size_t(channel)] > a + 60) & (c[size_t(channel)] > b + 60);
}

bool any_in(const cv::Mat& mask, float u, float v, int r)
{
    cv::Rect box(int(std::lround(u)) - r, int(std::lround(v)) - r, 2 * r + 1, 2 * r + 1);
    // Clipped to the mask, since a region reaching outside it would throw. A square wholly outside
    // becomes empty and gives false.
    box &= cv::Rect(0, 0, mask.cols, mask.rows);
    return box.area() > 0 && cv::countNonZero(mask(box)) > 0;
}

std::vector<cv::Point2f> feedback_line_ends(const std::function<void()>& draw)
{
    std::vector<GLfloat> buf(8192);
    // GL requires the buffer to be set before feedback mode is entered.
    glFeedbackBuffer(GLsizei(buf.size()), GL_2D, buf.data());
    glRenderMode(GL_FEEDBACK);
    draw();
    // Leaving feedback mode returns the number of values written, or a negative number on
    // overflow, in which case the loop is skipped.
    const int n = glRenderMode(GL_RENDER);
    EXPECT_GE(n, 0) << "feedback buffer too small";
    std::vector<cv::Point2f> ends;
    // A segment takes 5 values, its token and two x, y pairs, so the buffer holds 1638 segments.
    for (int i = 0; i < n;) {
        const GLfloat token = buf[size_t(i++)];
        EXPECT_TRUE(token == GL_LINE_TOKEN || token == GL_LINE_RESET_TOKEN) << token;
        for (int j = 0; j < 2; ++j, i += 2)
            ends.emplace_back(buf[size_t(i)], buf[size_t(i + 1)]);
    }
    return ends;
}

void fillRect(float x0, float y0, float x1, float y1)
{
    glBegin(GL_QUADS);
    glVertex2f(x0, y0);
    glVertex2f(x1, y0);
    glVertex2f(x1, y1);
    glVertex2f(x0, y1);
    glEnd();
}

std::string xdotool(const TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/xdotool");
    // The exit status is dropped, so a search that finds nothing shows only as empty text.
    return runProcess(dir.dir, args).out;
}

}
