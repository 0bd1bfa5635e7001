// MSER regions of real and drawn images: the area limits, the mask, and the
// centre and axes fitted to a region.

#include "crawler/mser_detector.h"

#include "morvane/testing/sample_data.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace {

float length(cv::Point2f a)
{
    return std::sqrt(a.dot(a));
}

float cross(cv::Point2f a, cv::Point2f b)
{
    return a.x * b.y - b.x * a.y;
}

// Bright discs of the given radii on a dark background, in a row.
cv::Mat discs(const std::vector<int>& radii, std::vector<cv::Point>* centres)
{
    cv::Mat im(100, 60 * int(radii.size()) + 40, CV_8UC1, cv::Scalar(40));
    for (size_t i = 0; i < radii.size(); ++i) {
        cv::Point c(50 + 60 * int(i), 50);
        if (radii[i] > 0)
            cv::circle(im, c, radii[i], cv::Scalar(220), cv::FILLED);
        else
            im.at<uchar>(c) = 220;
        centres->push_back(c);
    }
    return im;
}

TEST(mser_detector, regions_of_real_images_keep_to_the_area_limits)
{
    MSERDetector d;
    EXPECT_EQ(d.size(), 0);
    int last = -1;
    for (const char* name : {"home.jpg", "box.png", "graf1.png"}) {
        const cv::Mat im = morvane_test::grey_sample_image(name);
        ASSERT_FALSE(im.empty());
        const int n = d.mser(im);
        EXPECT_GT(n, 50) << name;
        EXPECT_EQ(d.size(), n);
        EXPECT_NE(n, last) << "a second call replaces the regions of the first";
        last = n;
        size_t smallest = 1000, largest = 0;
        for (const std::vector<cv::Point>& r : d.regions) {
            smallest = std::min(smallest, r.size());
            largest = std::max(largest, r.size());
            MSERegion g;
            d.getRegion(r, g);
            EXPECT_GE(cross(g.axis1, g.axis2), 0) << name;
            EXPECT_GE(length(g.axis1), length(g.axis2) * 0.999f) << name;
            ASSERT_TRUE(g.center.inside(cv::Rect2f(0, 0, float(im.cols), float(im.rows)))) << name;
        }
        EXPECT_GE(smallest, 3u) << name;
        EXPECT_LE(largest, 300u) << name;
        // Small regions, below OpenCV's default lower limit, are found too.
        EXPECT_LT(smallest, 60u) << name;
    }
}

TEST(mser_detector, a_disc_gives_equal_perpendicular_axes_and_discs_outside_the_limits_none)
{
    // Radius 0 is one pixel, 12 about 450 pixels: neither is a region.
    std::vector<cv::Point> centres;
    const cv::Mat im = discs({0, 12, 6, 4}, &centres);
    MSERDetector d;
    ASSERT_GT(d.mser(im), 0);
    std::vector<int> found(centres.size(), 0);
    for (const std::vector<cv::Point>& r : d.regions) {
        MSERegion g;
        d.getRegion(r, g);
        size_t near = 0;
        while (near < centres.size() && cv::norm(cv::Point2f(centres[near]) - g.center) > 1.0)
            ++near;
        ASSERT_LT(near, centres.size()) << "a region away from every disc at " << g.center;
        ++found[near];
        // A filled disc of n pixels: variance r^2 / 4 along every direction.
        const float radius = std::sqrt(float(r.size()) / float(CV_PI));
        EXPECT_NEAR(length(g.axis1), 0.75f * radius, 0.05f * radius);
        EXPECT_NEAR(length(g.axis2), length(g.axis1), 0.02f * length(g.axis1));
        EXPECT_NEAR(g.axis1.dot(g.axis2), 0, 1e-3f * length(g.axis1) * length(g.axis2));
        EXPECT_GE(cross(g.axis1, g.axis2), 0);
    }
    EXPECT_EQ(found[0], 0);
    EXPECT_EQ(found[1], 0);
    EXPECT_GT(found[2], 0);
    EXPECT_GT(found[3], 0);

    // On a dark disc the bright background holds it all the same.
    cv::Mat inverse = 255 - im;
    EXPECT_GT(d.mser(inverse), 0);
}

TEST(mser_detector, fitting_lines_discs_and_single_points)
{
    MSERDetector d;
    // Lines of n points from (x, y) in steps of (a, b); with 3 points of these
    // slopes the second eigenvalue comes out slightly negative.
    struct line_case {
        int n, x, y, a, b;
    };
    const line_case lines[] = {{20, 10, 5, 1, 2}, {3, 13, 200, 1, 3}, {3, 13, 200, 2, -6}, {40, 0, 0, 7, 0}};
    std::vector<cv::Point> disc;
    for (int y = -5; y <= 5; ++y)
        for (int x = -5; x <= 5; ++x)
            if (x * x + y * y <= 25)
                disc.push_back(cv::Point(200 + x, 100 + y));

    for (int round = 0; round < 2; ++round) {
        // Each region from its own mean, whatever came before.
        MSERegion g;
        for (const line_case& l : lines) {
            std::vector<cv::Point> line;
            for (int i = 0; i < l.n; ++i)
                line.push_back(cv::Point(l.x + l.a * i, l.y + l.b * i));
            d.getRegion(line, g);
            const float half = float(l.n - 1) / 2;
            EXPECT_FLOAT_EQ(g.center.x, float(l.x) + half * float(l.a)) << l.n << " " << l.b;
            EXPECT_FLOAT_EQ(g.center.y, float(l.y) + half * float(l.b)) << l.n << " " << l.b;
            const float spread = std::sqrt(float(l.a * l.a + l.b * l.b) * float(l.n * l.n - 1) / 12.0f);
            EXPECT_NEAR(length(g.axis1), 1.5f * spread, 1e-3f * spread) << l.n << " " << l.b;
            EXPECT_NEAR(cross(g.axis1, cv::Point2f(float(l.a), float(l.b))), 0, 1e-3f * spread);
            EXPECT_TRUE(std::isfinite(g.axis2.x) && std::isfinite(g.axis2.y)) << l.n << " " << l.b;
            EXPECT_LT(length(g.axis2), 1e-2f) << l.n << " " << l.b;
            EXPECT_GE(cross(g.axis1, g.axis2), 0);
        }

        d.getRegion(disc, g);
        EXPECT_FLOAT_EQ(g.center.x, 200.0f);
        EXPECT_FLOAT_EQ(g.center.y, 100.0f);
        EXPECT_NEAR(length(g.axis1), length(g.axis2), 1e-3f);
    }

    MSERegion g;
    g.axis1 = cv::Point2f(5, 5);
    d.getRegion({cv::Point(7, 9)}, g);
    EXPECT_EQ(g.center, cv::Point2f(7, 9));
    EXPECT_EQ(g.axis1, cv::Point2f(0, 0));
    EXPECT_EQ(g.axis2, cv::Point2f(0, 0));
    d.getRegion({cv::Point(0, 0), cv::Point(4, 0)}, g);
    EXPECT_EQ(g.center, cv::Point2f(2, 0));
    EXPECT_NEAR(length(g.axis1), 1.5f * 2, 1e-4f);
    EXPECT_EQ(g.axis2, cv::Point2f(0, 0));
}

TEST(mser_detector, a_mask_keeps_the_regions_wholly_inside_it)
{
    const cv::Mat im = morvane_test::grey_sample_image("home.jpg");
    ASSERT_FALSE(im.empty());
    MSERDetector d;
    const int all = d.mser(im);
    std::vector<std::vector<cv::Point>> unmasked = d.regions;

    cv::Mat mask(im.size(), CV_8UC1, cv::Scalar(0));
    cv::circle(mask, cv::Point(im.cols / 2, im.rows / 2), im.rows / 3, cv::Scalar(1), cv::FILLED);
    std::vector<std::vector<cv::Point>> inside;
    for (const std::vector<cv::Point>& r : unmasked) {
        bool in = true;
        for (const cv::Point& p : r)
            in = in && mask.at<uchar>(p) != 0;
        if (in)
            inside.push_back(r);
    }
    const int kept = d.mser(im, mask);
    EXPECT_GT(kept, 10);
    EXPECT_LT(kept, all);
    EXPECT_EQ(d.regions, inside);

    // A mask of another size or type, or no image: no region.
    for (const cv::Mat& bad : {cv::Mat(im.rows, im.cols - 1, CV_8UC1, cv::Scalar(1)),
                               cv::Mat(im.size(), CV_16UC1, cv::Scalar(1))}) {
        EXPECT_EQ(d.mser(im, bad), 0);
        EXPECT_EQ(d.size(), 0);
    }
    EXPECT_EQ(d.mser(cv::Mat()), 0);
    EXPECT_EQ(d.mser(cv::Mat(10, 10, CV_32FC1, cv::Scalar(0))), 0);
    // An empty mask is no mask.
    EXPECT_EQ(d.mser(im, cv::Mat()), all);
}

}
