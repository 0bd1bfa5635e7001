#include "morvane/inlier_check.h"

#include "morvane/visual_object.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

struct pair_spec {
    int frame, model;  // which keypoint of each side
    float score, error;
    bool candidate;
};

TEST(one_to_one_pairs, keeps_the_best_pair_of_each_keypoint)
{
    struct {
        const char* what;
        std::vector<pair_spec> pairs;
        std::vector<int> kept;  // indices of the pairs that stay marked
    } cases[] = {
        {"distinct keypoints", {{0, 0, 1, 1, true}, {1, 1, 1, 1, true}, {2, 2, 1, 1, true}}, {0, 1, 2}},
        {"one frame keypoint, many stored", {{0, 0, 1, 0, true}, {0, 1, 2, 5, true}, {0, 2, 1.5f, 0, true}}, {1}},
        {"one stored keypoint, many in the frame", {{0, 0, 1, 0, true}, {1, 0, 1, 0, true}, {2, 0, 1, 0, true}}, {0}},
        {"equal scores: the smaller error", {{0, 0, 1, 3, true}, {0, 1, 1, 0.5f, true}, {0, 2, 1, 2, true}}, {1}},
        {"pairs that are no candidates block nothing", {{0, 0, 100, 0, false}, {0, 1, 1, 1, true}}, {1}},
        // The best pair takes its keypoints first; the others then fit in.
        {"a chain", {{0, 0, 3, 0, true}, {1, 0, 2, 0, true}, {1, 1, 1, 0, true}}, {0, 2}},
    };
    one_to_one_pairs select;  // reused across cases, as the tracker reuses it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<db_keypoint> model(4, db_keypoint(1u, -1));
        std::vector<pyr_keypoint> frame(4);
        std::vector<visual_object::correspondence> pairs;
        std::vector<float> error;
        std::vector<unsigned char> keep;
        for (const pair_spec& p : c.pairs) {
            pairs.emplace_back(&model[size_t(p.model)], &frame[size_t(p.frame)], p.score);
            error.push_back(p.error);
            keep.push_back(p.candidate);
        }
        EXPECT_EQ(select.select(pairs, error.data(), keep.data()), int(c.kept.size()));
        std::vector<int> kept;
        for (size_t i = 0; i < keep.size(); ++i)
            if (keep[i])
                kept.push_back(int(i));
        EXPECT_EQ(kept, c.kept);
    }
}

// The homography of a camera that sees the 240 x 180 extent turned in its
// plane by `turn` degrees, tilted about its horizontal axis by `tilt`
// degrees and `scale` times its size, centred in a 640 x 480 frame; focal
// length 500 pixels.
cv::Matx33d camera_view(double turn, double tilt, double scale)
{
    const double f = 500, a = turn * CV_PI / 180, t = tilt * CV_PI / 180;
    const double d = f / scale;  // depth at which the extent shows at that scale
    const cv::Matx33d centre(1, 0, -120, 0, 1, -90, 0, 0, 1);
    const cv::Matx33d spin(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
    // Plane point (x, y) goes to (x, y cos t, d + y sin t); the camera projects.
    const cv::Matx33d plane(1, 0, 0, 0, std::cos(t), 0, 0, std::sin(t), d);
    const cv::Matx33d camera(f, 0, 320, 0, f, 240, 0, 0, 1);
    return camera * plane * spin * centre;
}

void to_float(const cv::Matx33d& h, float H[3][3])
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            H[i][j] = float(h(i, j));
}

point_box box(float x0, float y0, float x1, float y1)
{
    point_box b;
    b.add(x0, y0);
    b.add(x1, y1);
    return b;
}

TEST(plausible_homography, what_a_rigid_plane_before_a_camera_can_show)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const point_box extent = box(0, 0, 240, 180);
    // Onto a bow tie: the corners' order crosses itself.
    const std::vector<cv::Point2f> rect = {{0, 0}, {240, 0}, {240, 180}, {0, 180}},
                                   bow = {{0, 0}, {240, 180}, {240, 0}, {0, 180}};
    const cv::Matx33d bow_tie(cv::getPerspectiveTransform(rect, bow));
    struct {
        const char* what;
        cv::Matx33d H;
        point_box inliers;
        bool plausible;
    } cases[] = {
        {"frontal", camera_view(0, 0, 1), extent, true},
        {"upside down", camera_view(180, 0, 1), extent, true},
        {"turned 135 degrees, 0.4 times", camera_view(135, 0, 0.4), extent, true},
        {"tilted 60 degrees", camera_view(0, 60, 1), extent, true},
        {"tilted 60 degrees and turned, 0.4 times", camera_view(70, 60, 0.4), extent, true},
        {"the sign of H is free", camera_view(20, 30, 1) * -1.0, extent, true},
        {"inliers over a quarter of each side", camera_view(0, 0, 1), box(100, 80, 160, 125), true},
        {"mirrored", cv::Matx33d(-1, 0, 400, 0, 1, 0, 0, 0, 1), extent, false},
        {"folded into a bow tie", bow_tie, extent, false},
        {"collapsed to 2 pixels", cv::Matx33d(0.01, 0, 300, 0, 0.01, 200, 0, 0, 1), extent, false},
        {"a thin wedge", cv::Matx33d(1, 0, 0, 0, 0.01, 200, 0, 0, 1), extent, false},
        {"8 times larger than shown", cv::Matx33d(9, 0, 0, 0, 9, 0, 0, 0, 1), extent, false},
        {"across the horizon", cv::Matx33d(1, 0, 0, 0, 1, 0, -1.0 / 120, 0, 1), extent, false},
        {"far edge 10 times farther", cv::Matx33d(1, 0, 0, 0, 1, 0, -0.9 / 240, 0, 1), extent, false},
        {"inliers in one small patch", camera_view(0, 0, 1), box(100, 80, 140, 110), false},
        {"not finite", cv::Matx33d(1, 0, nan, 0, 1, 0, 0, 0, 1), extent, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        float H[3][3];
        to_float(c.H, H);
        EXPECT_EQ(plausible_homography(H, extent, c.inliers), c.plausible);
    }
    // An object without extent shows nothing.
    float H[3][3];
    to_float(camera_view(0, 0, 1), H);
    EXPECT_FALSE(plausible_homography(H, box(10, 10, 10, 90), extent));
    EXPECT_FALSE(plausible_homography(H, point_box(), extent));
}

TEST(corner_deviation, few_inliers_bunched_in_one_part_leave_the_far_corners_loose)
{
    // 16 pairs of a camera view, their frame points off by a normal error,
    // inside a patch of the 240 x 180 extent. A homography fitted to them is
    // right near the patch; how far off it lands at the far corners grows
    // with how far they reach beyond it, which the deviation tells.
    const point_box extent = box(0, 0, 240, 180);
    const cv::Matx33d truth = camera_view(20, 30, 1);
    struct {
        const char* what;
        point_box patch;
        int n;
        float error;  // per coordinate, pixels
        bool loose;   // beyond the 5 px a find allows
    } cases[] = {
        {"spread over the extent", extent, 16, 1.0f, false},
        {"over the middle half of each side, well placed", box(60, 45, 180, 135), 16, 0.5f, false},
        {"a corner, a seventh of the extent", box(0, 0, 90, 70), 16, 1.0f, true},
        {"the same corner, held by many", box(0, 0, 90, 70), 400, 1.0f, false},
        {"the same corner, exact points", box(0, 0, 90, 70), 16, 0, true},
    };
    const homography_bounds bounds;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cv::RNG rng(5);
        std::vector<cv::Point2f> model, frame;
        for (int i = 0; i < c.n; ++i)
            model.emplace_back(rng.uniform(c.patch.x0, c.patch.x1), rng.uniform(c.patch.y0, c.patch.y1));
        cv::perspectiveTransform(model, frame, cv::Mat(truth));
        for (cv::Point2f& p : frame)
            p += cv::Point2f(rng.gaussian(c.error), rng.gaussian(c.error));
        const cv::Matx33d fitted(cv::findHomography(model, frame, 0));
        float H[3][3];
        to_float(fitted, H);
        const float deviation = corner_deviation(H, extent, &model[0].x, &frame[0].x, c.n, bounds.min_point_error);
        EXPECT_EQ(deviation > bounds.max_corner_deviation, c.loose) << deviation;
        // The fault the deviation stands for: the corners land that far off.
        std::vector<cv::Point2f> corners = {{0, 0}, {240, 0}, {240, 180}, {0, 180}}, right, placed;
        cv::perspectiveTransform(corners, right, cv::Mat(truth));
        cv::perspectiveTransform(corners, placed, cv::Mat(fitted));
        float worst = 0;
        for (size_t i = 0; i < corners.size(); ++i)
            worst = std::max(worst, float(cv::norm(right[i] - placed[i])));
        EXPECT_LT(worst, 4 * deviation);
        if (c.loose && c.error > 0) {
            EXPECT_GT(worst, 5.0f);
        }
    }
    // Four pairs, or points on one line, fix no homography.
    const std::vector<cv::Point2f> line = {{0, 0}, {10, 10}, {20, 20}, {30, 30}, {40, 40}, {50, 50}};
    float H[3][3];
    to_float(truth, H);
    EXPECT_EQ(corner_deviation(H, extent, &line[0].x, &line[0].x, 4, 0.5f), std::numeric_limits<float>::infinity());
    EXPECT_EQ(corner_deviation(H, extent, &line[0].x, &line[0].x, 6, 0.5f), std::numeric_limits<float>::infinity());
}

}
