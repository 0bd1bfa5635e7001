// Synthetic view paths of a real image: the random corners drawn as the
// crawler draws its views, fitting the views into one destination size, and
// in-between views sampled from the right blend of neighbouring entries.

#include "crawler/synthetic_view_path.h"

#include "crawler/pic_randomizer.h"
#include "morvane/testing/sample_data.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

const float two_pi = 6.2831855f;

// seed48 takes the 48-bit state as three words, lowest first, so s is the low word and the same s
// replays the same draws.
void seed_drand48(unsigned short s)
{
    unsigned short state[3] = {s, 0x1234, 0x5678};
    seed48(state);
}

// drand48 as an unseeded program starts it.
void restart_drand48()
{
    unsigned short initial[3] = {0x330e, 0xabcd, 0x1234};
    seed48(initial);
}

// The image is set before generatePath, which reads its size. Corners move inwards by up to a
// fifth of each side, and the views come back still around the origin, so a test that renders them
// calls getDstImSize first.
SyntheticViewPath path_of(const cv::Mat& image, int n)
{
    SyntheticViewPath p;
    p.image = image;
    p.generatePath(n, 0, two_pi, 0.5f, 2.0f, float(0.2 * image.cols), float(0.2 * image.rows));
    return p;
}

// Share of the view's pixels, away from pixel-centre rounding edges and the
// image border, that hold the image pixel nearest to where the view showing
// the image's corners at `shown` maps them: computed here on its own, from
// the image rectangle to the corners.
double share_sampled_right(const cv::Mat& image, const cv::Mat& view, const Corners& shown, int* checked)
{
    const float w = float(image.cols), h = float(image.rows);
    const cv::Point2f rect[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    // The source is the shown corners and the target the rectangle, so to_image takes a view pixel
    // to its image position, through another solver than the findHomography under test.
    cv::Matx33d to_image(cv::getPerspectiveTransform(shown.corner, rect));
    int inside = 0, same = 0;
    for (int y = 0; y < view.rows; y += 3) {
        for (int x = 0; x < view.cols; x += 3) {
            cv::Vec3d p = to_image * cv::Vec3d(x, y, 1);
            double px = p[0] / p[2], py = p[1] / p[2];
            // A position such as 10.47 lies so close to the switch from pixel 10 to 11 that a tiny
            // numeric difference could pick either, so it is not counted.
            if (std::fabs(px - std::floor(px) - 0.5) < 0.05 || std::fabs(py - std::floor(py) - 0.5) < 0.05)
                continue;
            int ix = int(std::lround(px)), iy = int(std::lround(py));
            // For 100 columns, positions 1 to 98 must match the image, and those below -1 or above
            // 100 must be black. The ring between, -1, 0, 99 and 100, is left uncounted.
            if (ix >= 1 && iy >= 1 && ix < image.cols - 1 && iy < image.rows - 1) {
                ++inside;
                same += view.at<uchar>(y, x) == image.at<uchar>(iy, ix);
            } else if (ix < -1 || iy < -1 || ix > image.cols || iy > image.rows) {
                ++inside;
                same += view.at<uchar>(y, x) == 0;
            }
        }
    }
    *checked = inside;
    // With nothing counted the share is 0, which avoids a division by zero and fails the caller's
    // lower bound.
    return inside ? double(same) / inside : 0;
}

TEST(synthetic_view_path, entries_are_the_crawlers_random_views)
{
    const cv::Mat image = morvane_test::grey_sample_image("box.png");
    ASSERT_FALSE(image.empty());
    for (int n : {0, 1})
        EXPECT_TRUE(path_of(image, n).path.empty()) << n;

    // Drawn from the same numbers in the same order, entry by entry.
    seed_drand48(7);
    SyntheticViewPath p = path_of(image, 4);
    ASSERT_EQ(p.path.size(), 4u);
    // Seeding again replays the draws that built the path. The loop keeps in step only if each
    // entry used exactly as many draws as the crawler's function, since one too many would shift
    // the entries after it.
    seed_drand48(7);
    for (Corners& c : p.path) {
        float expected_h[3][3], h[3][3];
        cv::Mat expected(3, 3, CV_32FC1, expected_h), H(3, 3, CV_32FC1, h);
        int ew = image.cols, eh = image.rows;
        random_homography(expected, &ew, &eh, 0, two_pi, 0.5f, 2.0f, float(0.2 * image.cols),
                          float(0.2 * image.rows));
        int w, h_;
        // Fitting comes before get_homography because the matrix depends on where the corners lie,
        // and the expected one belongs to a view that starts at the origin.
        c.fit_in_image(&w, &h_);
        c.get_homography(H, image.cols, image.rows);
        EXPECT_EQ(w, ew);
        EXPECT_EQ(h_, eh);
        // A largest difference of 0 asks for equality in each element, with no rounding tolerance.
        EXPECT_EQ(cv::norm(H, expected, cv::NORM_INF), 0);
    }
    // The generator is shared by the whole process, so it is put back for whatever draws next.
    restart_drand48();
}

TEST(synthetic_view_path, destination_size_holds_every_view_from_the_origin)
{
    const cv::Mat image = morvane_test::grey_sample_image("box.png");
    ASSERT_FALSE(image.empty());
    SyntheticViewPath empty;
    empty.image = image;
    // Starting at -1 shows that the zeros are really written for an empty path.
    int w = -1, h = -1;
    empty.getDstImSize(&w, &h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);

    SyntheticViewPath p = path_of(image, 12);
    p.getDstImSize(&w, &h);
    EXPECT_EQ(w % 8, 0);
    EXPECT_EQ(h % 8, 0);
    int widest = 0, highest = 0;
    for (const Corners& c : p.path) {
        float min_x, min_y, max_x, max_y;
        c.get_min_max(&min_x, &min_y, &max_x, &max_y);
        // Exact equality holds because fit_in_image subtracts the smallest coordinate from itself.
        EXPECT_EQ(min_x, 0.0f);
        EXPECT_EQ(min_y, 0.0f);
        EXPECT_LE(max_x, float(w));
        EXPECT_LE(max_y, float(h));
        // The rounding of fit_in_image is repeated here; max_x is already the width, since the box
        // starts at 0.
        widest = std::max(widest, (int(max_x) + 7) & ~7);
        highest = std::max(highest, (int(max_y) + 7) & ~7);
    }
    EXPECT_EQ(w, widest);
    EXPECT_EQ(h, highest);

    // Already at the origin: the same size again, the corners unmoved.
    std::vector<Corners> before = p.path;
    int w2, h2;
    p.getDstImSize(&w2, &h2);
    EXPECT_EQ(w2, w);
    EXPECT_EQ(h2, h);
    for (size_t i = 0; i < before.size(); ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(p.path[i].corner[j], before[i].corner[j]);

    // Null pointers are skipped.
    p.getDstImSize(0, 0);
    float only_max_y = 0;
    p.path[0].get_min_max(0, 0, 0, &only_max_y);
    EXPECT_GT(only_max_y, 0);
}

TEST(synthetic_view_path, interpolation_ends_at_its_two_entries)
{
    Corners a, b, c;
    for (int i = 0; i < 4; ++i) {
        // Most of these values have no exact float form, so a blend written as a + (b - a) t could
        // miss b at t = 1. Weighting both ends gives each of them back exactly.
        a.corner[i] = cv::Point2f(0.1f * float(i) + 3.3f, -7.7f * float(i));
        b.corner[i] = cv::Point2f(100.3f - float(i), 0.37f * float(i * i));
    }
    c.interpolate(a, b, 0);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(c.corner[i], a.corner[i]);
    c.interpolate(a, b, 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(c.corner[i], b.corner[i]);
    c.interpolate(a, b, 0.25f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(c.corner[i].x, 0.75f * a.corner[i].x + 0.25f * b.corner[i].x);
        EXPECT_FLOAT_EQ(c.corner[i].y, 0.75f * a.corner[i].y + 0.25f * b.corner[i].y);
    }
}

TEST(synthetic_view_path, views_along_the_path_sample_the_image)
{
    const cv::Mat image = morvane_test::grey_sample_image("home.jpg");
    ASSERT_FALSE(image.empty());
    SyntheticViewPath p = path_of(image, 3);
    int w, h;
    // This must come before the blends below: they copy corners through e, which refers to the
    // path itself, and have to see them already moved to the origin.
    p.getDstImSize(&w, &h);
    const std::vector<Corners>& e = p.path;
    auto blend = [&](int i, int j, float t) {
        Corners c;
        c.interpolate(e[i], e[j], t);
        return c;
    };
    struct view_case {
        float t;
        Corners shown;
    };
    // The largest float below 1 gives s just under 2 with three entries, so k = 1 and the weight
    // is almost 1.
    const float below_one = std::nextafter(1.0f, 0.0f);
    const view_case cases[] = {
        {0, e[0]},
        {0.25f, blend(0, 1, 0.5f)},
        {0.5f, e[1]},
        {0.75f, blend(1, 2, 0.5f)},
        {below_one, e[2]},  // the last segment's end, never an entry past the path
        {1, e[2]},
        {-3, e[0]},  // clamped
        {7, e[2]},
        {std::numeric_limits<float>::quiet_NaN(), e[0]},
    };
    // Same size and type as genView's output for a grey image, so OpenCV can reuse the buffer,
    // which the pointer check below relies on.
    cv::Mat view(h, w, CV_8UC1);
    const uchar* pixels = view.data;
    for (const view_case& c : cases) {
        // The fill wipes the previous case's view and makes a pixel that genView left unwritten
        // stand out, as outside pixels must be 0.
        view.setTo(77);
        ASSERT_TRUE(p.genView(c.t, view)) << c.t;
        EXPECT_EQ(view.data, pixels) << "the destination keeps its buffer";
        int checked;
        double share = share_sampled_right(image, view, c.shown, &checked);
        // Keeps a high share from resting on a handful of pixels.
        EXPECT_GT(checked, 1000) << c.t;
        EXPECT_GE(share, 0.99) << "t = " << c.t;
    }
}

TEST(synthetic_view_path, a_view_needs_two_entries_and_a_destination)
{
    const cv::Mat image = morvane_test::grey_sample_image("box.png");
    ASSERT_FALSE(image.empty());
    cv::Mat dst(64, 64, CV_8UC1, cv::Scalar(9));
    for (int n : {0, 1}) {
        SyntheticViewPath p = path_of(image, n);
        Corners one;
        one.random_homography(float(image.cols), float(image.rows), 0, 0, 1, 1, 0, 0);
        // generatePath leaves the path empty for n = 1, so the single entry is added by hand to
        // reach genView's own check.
        if (n == 1)
            p.path.push_back(one);
        EXPECT_FALSE(p.genView(0.5f, dst)) << n;
        // The comparison marks pixels that are no longer 9, so a count of 0 means dst was not
        // touched.
        EXPECT_EQ(cv::countNonZero(dst != 9), 0);
    }
    SyntheticViewPath p = path_of(image, 2);
    cv::Mat none;
    EXPECT_FALSE(p.genView(0.5f, none));
    EXPECT_TRUE(none.empty());
    SyntheticViewPath blind = p;
    // Only the copy's header is replaced; its path still has two entries, so the empty image alone
    // makes genView refuse.
    blind.image = cv::Mat();
    EXPECT_FALSE(blind.genView(0.5f, dst));
}

}
