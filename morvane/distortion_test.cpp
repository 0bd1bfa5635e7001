/*
 * Checks the lens model by round trips: points are distorted and undistorted again, first with no
 * distortion and then over a grid with a moderate lens. Keypoints and the pyramid detector are
 * compared with the plain coordinate function, and the loader is run on good, malformed and
 * missing files.
 */
#include "morvane/distortion.h"

#include "morvane/vara.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// A moderate lens: the iteration stops once a step is below 0.01, which for
// this much distortion leaves less than 1e-5 of error.
const DistortParams lens = {520.0f, 515.0f, 320.5f, 240.25f, -0.05f, 0.01f, 0.001f, -0.0005f};

// Replaces any file of that name in the build directory and returns its full path, which the
// loader's messages are later compared with.
std::string write_file(const char* name, const char* text)
{
    std::string path = std::string(MORVANE_BINARY_DIR) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
    return path;
}

// With zero coefficients the point (0.25, -0.5) lands on pixel (445, 40), and the inverse has to
// return it.
TEST(DistortParams, without_distortion_only_the_camera_matrix_applies)
{
    const DistortParams pinhole = {500, 400, 320, 240, 0, 0, 0, 0};
    float d[2], u[2];
    distort(0.25f, -0.5f, d, pinhole);
    EXPECT_FLOAT_EQ(d[0], 320 + 500 * 0.25f);
    EXPECT_FLOAT_EQ(d[1], 240 - 400 * 0.5f);
    undistort(d[0], d[1], u, pinhole);
    EXPECT_FLOAT_EQ(u[0], 0.25f);
    EXPECT_FLOAT_EQ(u[1], -0.5f);
}

TEST(DistortParams, undistort_inverts_distort_on_a_grid)
{
    for (float y = -0.45f; y <= 0.45f; y += 0.05f)
        for (float x = -0.6f; x <= 0.6f; x += 0.05f) {
            float d[2], u[2];
            distort(x, y, d, lens);
            undistort(d[0], d[1], u, lens);
            // The tolerance is in normalised units: at a focal length of 520 it is about 0.005
            // pixel.
            EXPECT_NEAR(u[0], x, 1e-5) << x << "," << y;
            EXPECT_NEAR(u[1], y, 1e-5) << x << "," << y;
        }
}

TEST(DistortParams, keypoint_form_undistorts_the_full_resolution_position)
{
    keypoint k;
    k.u = 100.5f;
    k.v = 70.25f;
    k.scale = 2;
    float expected[2];
    // With scale 2 the position is multiplied by 4: 100.5 becomes 402 and 70.25 becomes 281.
    undistort(402.0f, 281.0f, expected, lens);
    EXPECT_EQ(undistort(&k, lens), &k);
    EXPECT_FLOAT_EQ(k.level0_u, expected[0]);
    EXPECT_FLOAT_EQ(k.level0_v, expected[1]);
    EXPECT_EQ(k.u, 100.5f);
}

TEST(DistortParams, pyramid_detector_undistorts_level0_positions)
{
    cv::Mat im(120, 160, CV_8UC1, cv::Scalar(60));
    cv::circle(im, cv::Point(70, 50), 2, cv::Scalar(220), -1);
    PyrImage p(im, 2, true);
    pyr_vara d(160, 120, 2);
    d.set_radius(5);
    keypoint plain[800], corrected[800];
    // The first run happens before distortion is set and gives the uncorrected positions. The
    // second must find the same number of keypoints in the same order, since the loop pairs them
    // by index.
    const int n = d.detect(&p, plain, 800);
    ASSERT_GT(n, 0);
    d.distortion = &lens;
    ASSERT_EQ(d.detect(&p, corrected, 800), n);
    for (int i = 0; i < n; ++i) {
        float expected[2];
        undistort(plain[i].level0_u, plain[i].level0_v, expected, lens);
        EXPECT_FLOAT_EQ(corrected[i].level0_u, expected[0]);
        EXPECT_FLOAT_EQ(corrected[i].level0_v, expected[1]);
    }
}

TEST(DistortParams, load)
{
    // Line breaks count as white space between the values, and the words after the eighth number
    // must not matter.
    std::string good =
        write_file("calib_good.txt", "520 515\n320.5 240.25\n-0.21 0.05 0.0012 -0.0008 trailing words\n");
    std::unique_ptr<DistortParams> p(DistortParams::load(good.c_str()));
    ASSERT_TRUE(p);
    EXPECT_FLOAT_EQ(p->fx, 520);
    EXPECT_FLOAT_EQ(p->cy, 240.25f);
    EXPECT_FLOAT_EQ(p->k1, -0.21f);
    EXPECT_FLOAT_EQ(p->p2, -0.0008f);

    EXPECT_EQ(DistortParams::load(0), nullptr);

    struct {
        const char* name;
        const char* text;
    } bad[] = {
        {"calib_seven.txt", "1 2 3 4 5 6 7\n"}, {"calib_empty.txt", ""}, {"calib_text.txt", "1 2 x 4 5 6 7 8"}};
    for (auto& b : bad) {
        std::string path = write_file(b.name, b.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(DistortParams::load(path.c_str()), nullptr) << b.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), path + ": can't read calibration values.\n");
    }

    // A file that cannot be opened gives the system's message instead of the one for unreadable
    // values.
    testing::internal::CaptureStderr();
    EXPECT_EQ(DistortParams::load("no-such-calibration.txt"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no-such-calibration.txt: No such file or directory\n");
}

}
