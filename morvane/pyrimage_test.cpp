/*
 * Checks the pyramid against direct OpenCV calls, hand-computed tables and small synthetic images.
 * Tests on real pictures go through grey_sample() and compare whole levels with same(), while
 * buffer addresses show whether pixels are shared, reused or copied. The sampling tests use
 * constant colours and linear ramps, whose values and slopes are known exactly. The death tests
 * cover the paths that end the process.
 */
#include "morvane/pyrimage.h"

#include "morvane/testing/sample_data.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <string>

namespace {

std::string sample(const char* name)
{
    return morvane_test::sample_path(name);
}

// A missing file is reported by name but does not stop the test, because the fatal ASSERT macros
// need a function returning void. The caller then goes on with an empty image.
cv::Mat grey_sample(const char* name)
{
    cv::Mat im = cv::imread(sample(name), cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION);
    EXPECT_FALSE(im.empty()) << name;
    return im;
}

// Size and type are compared first, since cv::norm throws on images that differ in either. A
// largest difference of 0 then means that every pixel matches.
bool same(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(PyrImage, level_sizes_halve_and_round_down)
{
    // Odd sizes show the rounding: 637 gives 318 and then 159, and 479 gives 239 and then 119.
    struct {
        int w, h, levels;
        std::vector<cv::Size> sizes;
    } cases[] = {
        {640, 480, 4, {{640, 480}, {320, 240}, {160, 120}, {80, 60}}},
        {45, 33, 3, {{45, 33}, {22, 16}, {11, 8}}},
        {637, 479, 3, {{637, 479}, {318, 239}, {159, 119}}},
    };
    for (auto& c : cases) {
        // The pyramid keeps the temporary image alive, because level 0 holds a counted reference
        // to its pixels.
        PyrImage p(cv::Mat(c.h, c.w, CV_8UC1, cv::Scalar(7)), c.levels, true);
        ASSERT_EQ(p.nbLev, c.levels);
        for (int i = 0; i < c.levels; ++i) {
            EXPECT_EQ(p.images[i].size(), c.sizes[i]) << c.w << "x" << c.h << " level " << i;
            EXPECT_EQ(p.images[i].type(), CV_8UC1);
        }
    }
}

TEST(PyrImage, levels_for_a_frame_height_keep_16_rows_and_at_least_one_level)
{
    // The rows sit on the limits: 1080 >> 6 and 16384 >> 10 are both exactly 16, 1 << 20 meets the
    // cap of 10, and heights from 32 down to 0 end at one level.
    const struct {
        int height, levels;
    } cases[] = {
        {480, 4}, {479, 4}, {240, 3}, {576, 5}, {1080, 6}, {16384, 10}, {1 << 20, 10},
        {32, 1}, {31, 1}, {16, 1}, {15, 1}, {1, 1}, {0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pyramid_levels_for_height(c.height), c.levels) << c.height;
}

TEST(PyrImage, each_level_is_pyrdown_of_the_one_before)
{
    for (const char* name : {"board.jpg", "leuvenA.jpg"}) {
        PyrImage p(grey_sample(name), 4, true);
        for (int i = 1; i < p.nbLev; ++i) {
            cv::Mat expected;
            const cv::Mat& prev = p.images[i - 1];
            // The size is given explicitly because pyrDown's default rounds odd sizes up, while
            // the pyramid rounds down.
            cv::pyrDown(prev, expected, cv::Size(prev.cols / 2, prev.rows / 2));
            EXPECT_TRUE(same(p.images[i], expected)) << name << " level " << i;
        }
    }
}

TEST(PyrImage, rebuild_over_a_new_level0_reuses_the_level_buffers)
{
    cv::Mat a = grey_sample("left01.jpg"), b = grey_sample("left02.jpg");
    PyrImage p(a, 4, true);
    // Entry 0 stays unset: level 0 is replaced by the new frame, so only the levels from 1 on can
    // keep their buffers.
    const unsigned char* buffers[4];
    for (int i = 1; i < 4; ++i)
        buffers[i] = p.images[i].data;

    // The tracker's reuse: a newer frame of the same size takes level 0.
    p.images[0] = b;
    // Both frames must have the same size here, or build() would allocate new buffers and the
    // address checks would fail.
    p.build();
    PyrImage fresh(b, 4, true);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(p.images[i].data, buffers[i]) << "level " << i;
        EXPECT_TRUE(same(p.images[i], fresh.images[i])) << "level " << i;
    }
}

TEST(PyrImage, building_without_further_levels_or_below_one_pixel)
{
    cv::Mat im = grey_sample("box.png");
    // The equal data pointer below shows that level 0 refers to the given image rather than to a
    // copy.
    PyrImage one(im, 1, true);
    EXPECT_EQ(one.images.size(), 1u);
    EXPECT_EQ(one.images[0].data, im.data);

    // Levels that would have no pixel stay empty instead of failing.
    PyrImage tiny(cv::Mat(4, 4, CV_8UC1, cv::Scalar(9)), 5, true);
    EXPECT_EQ(tiny.images[2].size(), cv::Size(1, 1));
    EXPECT_TRUE(tiny.images[3].empty());
    EXPECT_TRUE(tiny.images[4].empty());
}

TEST(PyrImage, unbuilt_pyramid_has_levels_of_the_right_size)
{
    // cv::Mat takes rows first and cv::Size takes width first: 60 wide by 100 high becomes 30x50
    // and then 15x25.
    PyrImage p(cv::Mat(100, 60, CV_8UC3), 3, false);
    EXPECT_EQ(p.images[2].size(), cv::Size(15, 25));
    EXPECT_EQ(p.images[2].type(), CV_8UC3);
}

TEST(PyrImage, conv_coord)
{
    // Pixel 5 of level 2 covers pixels 20 to 23 of level 0, and (20 + 23) >> 1 is 21. Towards a
    // coarser level the type makes no difference, and -3 goes to -2 because the shift rounds down.
    // An unlisted type such as 7 acts like type 0.
    struct {
        int x, from, to;
        unsigned type;
        int expected;
    } cases[] = {
        {5, 2, 0, 0, 20}, {5, 2, 0, 1, 23}, {5, 2, 0, 2, 21},
        {23, 0, 2, 0, 5}, {23, 0, 2, 1, 5}, {23, 0, 2, 2, 5},
        {7, 1, 1, 1, 7},  {-3, 0, 1, 0, -2}, {-3, 1, 0, 0, -6}, {5, 2, 0, 7, 20},
    };
    for (auto& c : cases)
        EXPECT_EQ(PyrImage::convCoord(c.x, c.from, c.to, c.type), c.expected)
            << c.x << " " << c.from << "->" << c.to << " type " << c.type;
    EXPECT_FLOAT_EQ(PyrImage::convCoordf(3.25f, 2, 0), 13.0f);
    EXPECT_FLOAT_EQ(PyrImage::convCoordf(13.0f, 0, 2), 3.25f);
    EXPECT_FLOAT_EQ(PyrImage::convCoordf(1.5f, 3, 3), 1.5f);
}

TEST(PyrImage, load)
{
    // The flag 0 asks imread for grey and the flag 1, used below, for three-channel colour.
    std::unique_ptr<PyrImage> p(PyrImage::load(3, sample("fruits.jpg").c_str(), 0, false));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->images[0].type(), CV_8UC1);
    EXPECT_EQ(p->images[2].size(), cv::Size(128, 120));
    EXPECT_GT(cv::norm(p->images[2], cv::NORM_L1), 0);

    std::unique_ptr<PyrImage> colour(PyrImage::load(2, sample("fruits.jpg").c_str(), 1, false));
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->images[1].type(), CV_8UC3);

    // The whole captured text is compared, so an extra OpenCV warning would fail the test.
    testing::internal::CaptureStderr();
    EXPECT_EQ(PyrImage::load(3, "no-such-image.png", 0, false), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no-such-image.png: unable to load image.\n");
}

TEST(PyrImageDeathTest, load_fatal_exits_with_status_minus_one)
{
    // The threadsafe style runs the statement in a freshly started process, which avoids forking
    // while other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the low eight bits of an exit status reach the parent, so -1 arrives as 255.
    EXPECT_EXIT(PyrImage::load(3, "no-such-image.png", 0, true), testing::ExitedWithCode(255),
                "no-such-image.png: unable to load image.");
}

TEST(PyrImage, clone_and_swap)
{
    PyrImage a(grey_sample("home.jpg"), 3, true);
    // The clone also serves as a record of a's first content, to be compared with b after the
    // swap.
    std::unique_ptr<PyrImage> c(a.clone());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(same(a.images[i], c->images[i]));
        EXPECT_NE(a.images[i].data, c->images[i].data);
    }

    PyrImage b(cv::Mat(384, 512, CV_8UC1, cv::Scalar(3)), 3, true);
    const unsigned char* a1 = a.images[1].data;
    const unsigned char* b1 = b.images[1].data;
    a.swap(b);
    EXPECT_EQ(a.images[1].data, b1);
    EXPECT_EQ(b.images[1].data, a1);
    EXPECT_TRUE(same(b.images[2], c->images[2]));
}

TEST(PyrImageDeathTest, swap_needs_equal_level_counts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PyrImage a(cv::Mat(32, 32, CV_8UC1), 3, false), b(cv::Mat(32, 32, CV_8UC1), 2, false);
    // The pattern leaves the line number open, so that edits to the source do not break the test.
    EXPECT_DEATH(a.swap(b), "morvane/pyrimage.cpp:[0-9]+: Assertion `nbLev == a.nbLev' failed");
}

TEST(PyrImage, set_and_set_pixel)
{
    PyrImage p(cv::Mat(20, 30, CV_8UC1), 3, false);
    p.set(cv::Scalar(10));
    // Column 13, row 9 halves to (6, 4) and then (3, 2); at() takes the row first.
    p.setPixel(13, 9, cv::Scalar(200));
    EXPECT_EQ(p.images[0].at<unsigned char>(9, 13), 200);
    EXPECT_EQ(p.images[1].at<unsigned char>(4, 6), 200);
    EXPECT_EQ(p.images[2].at<unsigned char>(2, 3), 200);
    EXPECT_EQ(cv::countNonZero(p.images[0] != 10), 1);

    // Column 30 and row 20 are the first ones outside the 30x20 image.
    p.setPixel(30, 5, cv::Scalar(99));
    p.setPixel(5, 20, cv::Scalar(99));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cv::countNonZero(p.images[i] == 99), 0) << "level " << i;
}

TEST(PyrImage, bicubic_sample)
{
    // A constant colour comes back unchanged with no gradient.
    PyrImage flat(cv::Mat(16, 16, CV_8UC3, cv::Scalar(10, 20, 30)), 2, true);
    // Starting from 1 shows that the zeros expected below were really written.
    float grad[6] = {1, 1, 1, 1, 1, 1};
    cv::Scalar s = flat.bicubicSample(5, 7, 0, grad);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(s[c], 10.0 * (c + 1), 1e-4);
        EXPECT_NEAR(grad[2 * c], 0, 1e-5);
        EXPECT_NEAR(grad[2 * c + 1], 0, 1e-5);
    }
    EXPECT_EQ(s[3], 0);

    // Outside: zeros, gradient untouched; x0 equal to the width is still sampled.
    float untouched[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(flat.bicubicSample(-0.5f, 3, 0, untouched), cv::Scalar(0, 0, 0, 0));
    EXPECT_EQ(untouched[0], 7);
    EXPECT_NEAR(flat.bicubicSample(16.5f, 3, 0)[1], 20, 1e-4);

    // Catmull-Rom reproduces a ramp: value and slope per level-0 pixel, on any level.
    cv::Mat ramp(64, 64, CV_8UC3);
    // The largest values are 126 and 189, so the ramp fits in 8 bits without saturating.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            ramp.at<cv::Vec3b>(y, x) = cv::Vec3b(2 * x, 3 * y, 100);
    PyrImage r(ramp, 2, false);
    // The expected values are 2 * 20.25 = 40.5 and 3 * 30.5 = 91.5.
    s = r.bicubicSample(20.25f, 30.5f, 0, grad);
    EXPECT_NEAR(s[0], 40.5, 1e-3);
    EXPECT_NEAR(s[1], 91.5, 1e-3);
    EXPECT_NEAR(grad[0], 2, 1e-4);
    EXPECT_NEAR(grad[1], 0, 1e-4);
    EXPECT_NEAR(grad[3], 3, 1e-4);
    r.images[1] = ramp;  // a level whose pixels are half as far apart
    // Position (40.5, 61) falls on (20.25, 30.5) of level 1, and the slopes 2 and 3 are halved per
    // level-0 pixel.
    r.bicubicSample(40.5f, 61, 1, grad);
    EXPECT_NEAR(grad[0], 1, 1e-4);
    EXPECT_NEAR(grad[3], 1.5, 1e-4);
}

TEST(PyrImage, random_sample_blends_two_levels)
{
    // The pyramid is left unbuilt so that level 1 can hold other colours than level 0. Level 2
    // stays unset, as scale 0.5 does not read it.
    PyrImage p(cv::Mat(32, 32, CV_8UC3, cv::Scalar(100, 100, 100)), 3, false);
    p.images[1].setTo(cv::Scalar(200, 0, 50));
    float grad[9];
    // Scale 0.5 lies halfway between levels 0 (scale 0) and 1 (scale 1).
    cv::Scalar s = p.randomSample(8, 8, 0.5f, grad);
    EXPECT_NEAR(s[0], 150, 1e-3);
    EXPECT_NEAR(s[1], 50, 1e-3);
    EXPECT_NEAR(s[2], 75, 1e-3);
    // The scale gradient is the level difference over the scale distance: (200 - 100) / (1 - 0),
    // and -100 for the second channel.
    EXPECT_NEAR(grad[2], 100, 1e-3);
    EXPECT_NEAR(grad[5], -100, 1e-3);
    EXPECT_NEAR(grad[0], 0, 1e-4);
}

}
