#include "videosource/videosource.h"

#include "morvane/testing/sample_data.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// A frame of each channel count and depth, into destinations of other sizes and
// types: each lands in the caller's buffer as the matching OpenCV calls give it.
TEST(fitFrame, converts_into_the_callers_buffer)
{
    const cv::Mat colour = cv::imread(morvane_test::sample_path("fruits.jpg"));
    ASSERT_FALSE(colour.empty());
    cv::Mat grey, bgra, f32, t;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(colour, bgra, cv::COLOR_BGR2BGRA);
    colour.convertTo(f32, CV_32F);
    const cv::Size full = colour.size(), half(full.width / 2, full.height / 2);

    struct Case {
        const char* what;
        cv::Mat frame;
        int type;
        cv::Size size;
        cv::Mat expected;
    } cases[] = {
        {"copy", colour, CV_8UC3, full, colour},
        {"resize", colour, CV_8UC3, half, cv::Mat()},
        {"grey", colour, CV_8UC1, full, grey},
        {"grey and resize", colour, CV_8UC1, half, cv::Mat()},
        {"grey to colour", grey, CV_8UC3, full, cv::Mat()},
        {"drop alpha", bgra, CV_8UC3, full, colour},
        {"float", f32, CV_8UC3, full, colour},
        {"float and resize", f32, CV_8UC3, half, cv::Mat()},
    };
    cv::resize(colour, cases[1].expected, half, 0, 0, cv::INTER_LINEAR);
    cv::resize(grey, cases[3].expected, half, 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(grey, cases[4].expected, cv::COLOR_GRAY2BGR);
    cases[7].expected = cases[1].expected;

    for (Case& c : cases) {
        cv::Mat dst(c.size, c.type, cv::Scalar::all(0));
        const uchar* buffer = dst.data;
        fitFrame(c.frame, dst);
        EXPECT_EQ(dst.data, buffer) << c.what;
        EXPECT_EQ(dst.type(), c.type) << c.what;
        // Bilinear sampling of float input may round a level differently.
        EXPECT_LE(cv::norm(dst, c.expected, cv::NORM_INF), 1) << c.what;
    }

    cv::Mat dst(4, 4, CV_8UC3, cv::Scalar(7, 8, 9));
    fitFrame(cv::Mat(), dst);
    EXPECT_EQ(dst.at<cv::Vec3b>(3, 3), cv::Vec3b(7, 8, 9));
}

}
