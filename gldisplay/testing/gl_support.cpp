#include "gldisplay/testing/gl_support.h"

#include "morvane/testing/processes.h"
#include "morvane/testing/sample_data.h"

#include <QtTest/QTest>

namespace morvane_test {

void QtApplicationEnvironment::SetUp()
{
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
    makeCurrent();
}

void TestBox::paintGL()
{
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
    if (a.size() != b.size() || a.type() != b.type())
        return -1;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    cv::Mat over = diff.reshape(1) > tolerance;
    return cv::countNonZero(over);
}

std::vector<UnsupportedImage> unsupportedImages(const cv::Mat& bgr)
{
    cv::Mat wide, two, planes[3];
    bgr.convertTo(wide, CV_16U, 256);
    cv::split(bgr, planes);
    cv::merge(planes, 2, two);
    return {{wide, "unsupported pixel type.\n"}, {two, "unsupported number of channels.\n"}};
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
    return runProcess(dir.dir, args).out;
}

}
