/*
 * Checks the detector's circle tables, pixel responses, local extrema, bin selection, sub-pixel
 * refinement and pyramid handling. Expected values come from a slow circle test written out as
 * state tables, from synthetic images whose answer is known, or from a second run that must agree
 * with the first. Small helpers build the images, run a pyramid detection and turn keypoints into
 * sortable tuples. Some tests call the detection steps by hand, in the order reserve, scan,
 * extrema, pick. The SIMD switch and the OpenMP thread count are shared by the whole process, so
 * the tests that change them set them back at the end.
 */
#include "morvane/vara.h"

#include "morvane/simd.h"
#include "morvane/testing/sample_data.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

cv::Mat grey_sample(const char* name)
{
    // Ignoring the stored orientation keeps rows and columns as they are in the file, so the sizes
    // the tests give to the detectors match the image.
    cv::Mat im = cv::imread(morvane_test::sample_path(name),
                            cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION);
    // An ASSERT can't be used here because it needs a function returning void; the caller goes on
    // with the empty image.
    EXPECT_FALSE(im.empty()) << name;
    return im;
}

// Gaussian blobs of a given sign on a flat background.
cv::Mat blobs(cv::Size size, const std::vector<cv::Point2f>& centres, float sigma, float amplitude)
{
    cv::Mat im(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            // With a background of 100, the amplitudes used here peak near 220 (+120) and 20
            // (-80), so no blob is flattened by clipping to 8 bits.
            float v = 100;
            for (const cv::Point2f& c : centres) {
                float d2 = (x - c.x) * (x - c.x) + (y - c.y) * (y - c.y);
                v += amplitude * std::exp(-d2 / (2 * sigma * sigma));
            }
            im.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(v);
        }
    return im;
}

std::vector<keypoint> detect_all(pyr_vara& d, PyrImage& p, int max)
{
    // At least one element is allocated, so data() points to real storage even for max = 0; the
    // vector is then cut to the number of keypoints returned.
    std::vector<keypoint> pts(std::max(max, 1));
    int n = d.detect(&p, pts.data(), max);
    pts.resize(n);
    return pts;
}

using kp_key = std::tuple<int, float, float, float>;

// Tuples compare field by field: level first, then row, column and score. Floats are compared
// exactly, so two runs agree only if they computed identical values.
kp_key key(const keypoint& k)
{
    return kp_key(k.scale, k.level0_v, k.level0_u, k.score);
}

// Sorting makes the comparison independent of the order in which keypoints come out. max_u leaves
// out keypoints at or beyond that full-resolution column, for images that differ near their right
// edge.
std::vector<kp_key> keys(const std::vector<keypoint>& pts, float max_u = 1e9f)
{
    std::vector<kp_key> out;
    for (const keypoint& k : pts)
        if (k.level0_u < max_u)
            out.push_back(key(k));
    std::sort(out.begin(), out.end());
    return out;
}

TEST(vara, circle_sizes_and_points)
{
    // Entry r - 1 is the number of circle points for radius r. All are multiples of 4, so nb / 2
    // is the exact distance to the opposite point.
    const int sizes[] = {4, 12, 16, 20, 28, 32, 40, 44, 52, 56, 60, 68, 72, 80, 84, 92, 96, 100, 108};
    vara d(640, 480);
    for (int r = 1; r <= 19; ++r) {
        const int nb = d.dirs_nb[r];
        EXPECT_EQ(nb, sizes[r - 1]) << "radius " << r;
        // The two repeated entries let a scan read index k + nb / 2 + 1 up to k = nb / 2 without
        // wrapping around; the highest index is then nb + 1.
        EXPECT_EQ(d.dirs[r][nb], d.dirs[r][0]);
        EXPECT_EQ(d.dirs[r][nb + 1], d.dirs[r][1]);
    }
    // Points run from (3, 0) towards increasing y. Opposite points are 8 entries apart, for
    // example (3, 1) and (-3, -1).
    const int expected[16][2] = {{3, 0},  {3, 1},   {2, 2},   {1, 3},   {0, 3},  {-1, 3}, {-2, 2}, {-3, 1},
                                 {-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}, {0, -3}, {1, -3}, {2, -2}, {3, -1}};
    for (int k = 0; k < 16; ++k) {
        int off = d.dirs[3][k];
        // An offset is 640 * y + x with x at most 3 in size, so rounding recovers y where
        // truncation would not: -1278 / 640 is about -1.997, giving y = -2 and x = -1278 + 1280 =
        // 2.
        int y = (int)std::lround(off / 640.0);
        EXPECT_EQ(off - 640 * y, expected[k][0]) << "point " << k;
        EXPECT_EQ(y, expected[k][1]) << "point " << k;
    }
}

// The circle test written out from its two tables, one row per line, to
// check the detector's responses pixel by pixel.
enum cls { similar, bright, dark };
// Lies outside the values of cls, so it can stand for "no condition" in a cond and in new_not.
enum { any = -1 };
struct cond {
    int is, is_not;
    bool holds(int c) const { return (is == any || c == is) && (is_not == any || c != is_not); }
};
const cond always = {any, any};
cond is(int c) { return {c, any}; }
cond not_(int c) { return {any, c}; }
// The new B2 either must not be of a class (next state in to_bright), or
// must be bright or dark, choosing the next state.
struct walk_row {
    // For step a of the walk, the field a is the class of circle point a, b1 and b2 constrain
    // points a + opp - 1 and a + opp across the circle, and the last three fields judge the new
    // point a + opp + 1.
    int state, a;
    cond b1, b2;
    int new_not, to_bright, to_dark;
};
// Each pair of state and class of A occurs at most once, so no two rows can match together. A pair
// without a row rejects the pixel: state 6, for example, goes on only with a similar point.
const walk_row walk_rows[] = {
    {0, bright, always, always, dark, 0, 0},
    {0, dark, not_(bright), not_(bright), bright, 8, 8},
    {0, similar, is(bright), is(bright), any, 3, 6},
    {1, dark, always, always, bright, 1, 1},
    {1, bright, not_(dark), not_(dark), dark, 9, 9},
    {1, similar, is(dark), is(dark), any, 7, 2},
    {2, dark, always, always, bright, 4, 4},
    {2, similar, always, always, any, 7, 2},
    {3, bright, always, always, dark, 5, 5},
    {3, similar, always, always, any, 3, 6},
    {4, dark, always, always, bright, 1, 1},
    {4, similar, always, is(dark), any, 7, 2},
    {5, bright, always, always, dark, 0, 0},
    {5, similar, always, is(bright), any, 3, 6},
    {6, similar, always, always, any, 7, 2},
    {7, similar, always, always, any, 3, 6},
    {8, bright, always, not_(dark), dark, 9, 9},
    {8, dark, always, always, bright, 1, 1},
    {9, dark, always, not_(bright), bright, 8, 8},
    {9, bright, always, always, dark, 0, 0},
};
// The first step has no state yet, so q looks at point opp - 1 and b1 at point opp, while the
// class of point opp + 1 picks the state to start from.
struct start_row {
    int a;
    cond q, b1, b2;
    int new_not, to_bright, to_dark;
};
// No two rows overlap, and there is none for a similar point 0 with a similar point opp - 1, so a
// circle lying wholly within the tolerance is rejected at the start.
const start_row start_rows[] = {
    {bright, not_(dark), not_(dark), always, dark, 0, 0},
    {dark, not_(bright), not_(bright), always, bright, 1, 1},
    {similar, is(bright), is(bright), always, any, 3, 6},
    {similar, is(bright), is(dark), always, any, 7, 2},
    {similar, is(dark), is(bright), always, any, 3, 6},
    {similar, is(dark), not_(bright), always, any, 7, 2},
};

// Returns -1 to reject. With new_not set, every other class leads to to_bright, which these rows
// give the same value as to_dark. Otherwise the class chooses: for {1, similar, is(dark),
// is(dark), any, 7, 2} a bright point gives 7, a dark one 2 and a similar one rejects.
template <class Row>
int next_state(const Row& r, int b2)
{
    if (r.new_not != any)
        return b2 == r.new_not ? -1 : r.to_bright;
    return b2 == bright ? r.to_bright : (b2 == dark ? r.to_dark : -1);
}

// Expected score of one pixel: 0 when the walk rejects it, else nb * c minus the sum of the
// circle. The largest size possible is 108 * 255 = 27540, which fits the 16-bit score image.
int reference_response(const cv::Mat& im, int x, int y, const short* d, int nb, int tau, int R)
{
    const unsigned char* centre = im.ptr<unsigned char>(y) + x;
    const int c = *centre, lo = c - tau, hi = c + tau;
    // The bounds are excluded here but count as similar in the walk. With c = 100 and tau = 20, a
    // right neighbour of 120 does not let the pixel be dropped here, yet is similar below. With
    // tau = 0 the range is empty and this exit is never taken.
    if (centre[R] > lo && centre[R] < hi && centre[-R] > lo && centre[-R] < hi)
        return 0;
    auto k = [&](int i) { int v = centre[d[i]]; return v > hi ? bright : (v < lo ? dark : similar); };
    const int opp = nb / 2;
    int state = -1;
    for (const start_row& r : start_rows)
        if (k(0) == r.a && r.q.holds(k(opp - 1)) && r.b1.holds(k(opp)))
            state = next_state(r, k(opp + 1));
    int sum = 0;
    // Steps 1 to opp add points a and a + opp, which covers indices 1 to nb. Index nb repeats
    // index 0, so each circle point is summed exactly once.
    for (int a = 1; a <= opp && state >= 0; ++a) {
        int next = -1;
        for (const walk_row& r : walk_rows)
            if (r.state == state && r.a == k(a) && r.b1.holds(k(a + opp - 1)) && r.b2.holds(k(a + opp)))
                next = next_state(r, k(a + opp + 1));
        state = next;
        sum -= centre[d[a]] + centre[d[a + opp]];
    }
    return state < 0 ? 0 : sum + nb * c;
}

TEST(vara, responses_follow_the_circle_test_tables)
{
    cv::Mat noise(90, 120, CV_8UC1);
    cv::RNG rng(3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth_noise;
    cv::GaussianBlur(noise, smooth_noise, cv::Size(0, 0), 1.0);
    // The clones have compact rows, so their row steps are the odd widths 157 and 131 rather than
    // those of the whole photos.
    const cv::Mat images[] = {grey_sample("board.jpg")(cv::Rect(200, 150, 157, 120)).clone(),
                              grey_sample("box_in_scene.png")(cv::Rect(100, 80, 131, 97)).clone(), noise,
                              smooth_noise};
    struct {
        // A tolerance of 0 makes any difference bright or dark, while 300 is more than two bytes
        // can differ, so every expected response is then 0.
        int radius, tau;
    } settings[] = {{1, 2}, {1, 40}, {2, 0}, {2, 20}, {3, 4}, {4, 300}, {5, 1}, {5, 4}, {7, 12}};
    // Counts non-zero expected responses, so that the test can't pass merely because every pixel
    // was rejected on both sides.
    int accepted = 0;
    // The wider scan, where the processor has it, and the baseline one.
    for (bool baseline : {false, true}) {
        for (const cv::Mat& im : images)
            for (auto& s : settings) {
                morvane::simd::force_baseline(baseline);
                vara det(im.cols, im.rows);
                det.set_radius(s.radius);
                det.set_tau(s.tau);
                det.raw_detect(im);
                const int R = s.radius;
                // The margins keep the whole circle inside the image: for radius 7 and 97 rows, y
                // ends at 87 and the circle reaches row 94.
                for (int y = R + 1; y < im.rows - R - 2; ++y)
                    for (int x = R + 1; x < im.cols - R - 2; ++x) {
                        // The reference walks the detector's own offsets, read after raw_detect
                        // since a scan may rebuild them. Wrong offsets would therefore go
                        // unnoticed here; circle_sizes_and_points covers those.
                        int expected = reference_response(im, x, y, det.dirs[R], det.dirs_nb[R], s.tau, R);
                        accepted += expected != 0;
                        ASSERT_EQ(det.scores.at<short>(y, x), expected)
                            << "at " << x << "," << y << " radius " << R << " tau " << s.tau << " baseline " << baseline;
                    }
            }
    }
    morvane::simd::force_baseline(false);
    EXPECT_GT(accepted, 10000);
}

TEST(vara, uniform_image_gives_nothing)
{
    cv::Mat flat(120, 160, CV_8UC1, cv::Scalar(90));
    vara single(160, 120);
    std::vector<keypoint> pts(100);
    EXPECT_EQ(single.detect(flat, pts.data(), 100), 0);
    // Counts over the whole score image, borders included, so values left unset outside the
    // scanned area would show too.
    EXPECT_EQ(cv::countNonZero(single.scores), 0);

    PyrImage p(flat, 3, true);
    pyr_vara d(160, 120, 3);
    EXPECT_EQ(detect_all(d, p, 800).size(), 0u);
}

TEST(vara, blob_centre_found_within_half_a_pixel)
{
    // The third centre is 0.71 pixels from its nearest whole pixels, so the half-pixel bound can
    // only be met by sub-pixel positions.
    const std::vector<cv::Point2f> centres = {{50.3f, 40.7f}, {110.6f, 70.2f}, {30.5f, 90.5f}};
    for (float amplitude : {120.0f, -80.0f}) {
        cv::Mat im = blobs(cv::Size(160, 120), centres, 2.0f, amplitude);
        PyrImage p(im, 1, true);
        pyr_vara d(160, 120, 1);
        // At 5 pixels, 2.5 sigma, a blob has fallen to about 4% of its amplitude, so the circle
        // lies almost on the background while the centre is at the peak.
        d.set_radius(5);
        std::vector<keypoint> pts = detect_all(d, p, 800);
        for (const cv::Point2f& c : centres) {
            // The huge start value makes the test fail when no keypoint is found at all.
            float best = 1e9f;
            for (const keypoint& k : pts)
                best = std::min(best, std::hypot(k.level0_u - c.x, k.level0_v - c.y));
            EXPECT_LT(best, 0.5f) << "blob at " << c << " amplitude " << amplitude;
        }
    }
}

TEST(vara, bin_quotas_over_all_levels)
{
    PyrImage p(grey_sample("board.jpg"), 4, true);
    pyr_vara d(640, 480, 4);
    d.set_radius(5);
    // The limit is shared out evenly over 4 x 4 bins: 15 / 16 is 0 per bin, so nothing is
    // returned.
    EXPECT_EQ(detect_all(d, p, 15).size(), 0u);

    // The steps by hand, so the chosen keypoints keep their scanned positions.
    d.reserve_tmp_arrays();
    int candidates = 0;
    // select_level must come before the scan and the search of each level, as it points the
    // detector at that level's scores and tables. The bins are prepared once, before the loop, so
    // that all levels gather in them.
    for (int level = 3; level >= 0; --level) {
        d.select_level(level);
        d.raw_detect(p.images[level]);
        candidates += d.get_local_maxima(p.images[level], 5, (float)level);
    }
    std::vector<keypoint> pts(800);
    const int n = d.pick_best_points(pts.data(), 800);
    EXPECT_GT(candidates, 800);
    EXPECT_LE(n, 800);

    int per_bin[4][4] = {};
    for (int i = 0; i < n; ++i) {
        const cv::Mat& level = p.images[pts[i].scale];
        // A bin depends on the position relative to the level's size: u = 320 on a level 640 wide
        // and u = 160 on one 320 wide both give column 2.
        per_bin[4 * (int)pts[i].u / level.cols][4 * (int)pts[i].v / level.rows]++;
    }
    int offset = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const std::vector<keypoint>& bin = d.bins[i][j];
            // The quota is 800 / 16 = 50. A bin with fewer candidates gives all it has, and its
            // unused share does not go to other bins.
            const int chosen = std::min<int>(50, (int)bin.size());
            EXPECT_EQ(per_bin[i][j], chosen) << "bin " << i << "," << j;
            // The best of the bin whatever their level.
            for (size_t k = chosen; k < bin.size(); ++k)
                EXPECT_LE(bin[k].score, pts[offset + chosen - 1].score);
            // pts holds the bins' choices one bin after another, so offset is where the next bin's
            // choices start. The loop above relies on the bin having its chosen candidates first
            // and on the last chosen one being the weakest.
            offset += chosen;
        }
    EXPECT_EQ(offset, n);
}

TEST(vara, equal_scores_are_cut_in_scan_order)
{
    std::vector<cv::Point2f> centres;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c)
            centres.emplace_back(20.0f + 20 * c, 20.0f + 20 * r);
    // Centres on whole pixels and 10 sigma apart give blobs with identical pixels, hence exactly
    // equal scores.
    cv::Mat im = blobs(cv::Size(120, 100), centres, 2.0f, 120);
    PyrImage p(im, 1, true);
    pyr_vara d(120, 100, 1);
    d.set_radius(5);
    // One bin gets the whole limit of 7; with 16 bins the share would be 7 / 16 = 0. The seven
    // kept are the five blobs of the first row and the first two of the second.
    d.set_bins_number(1, 1);
    std::vector<keypoint> pts = detect_all(d, p, 7);
    ASSERT_EQ(pts.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(pts[i].score, pts[0].score);
        EXPECT_NEAR(pts[i].level0_u, centres[i].x, 0.5f) << i;
        EXPECT_NEAR(pts[i].level0_v, centres[i].y, 0.5f) << i;
    }
}

TEST(vara, candidate_lists_are_capped_and_weak_ones_dropped)
{
    // Faint noise under the smallest circle and no tolerance: thousands of
    // candidates, some with responses of 5 or less.
    cv::Mat noise(200, 200, CV_8UC1);
    cv::RNG rng(7);
    // The upper bound is excluded, so values run from 100 to 103. With 4 circle points a response
    // is at most 4 * 3 = 12 in size, which leaves many at 5 or below.
    rng.fill(noise, cv::RNG::UNIFORM, 100, 104);

    vara d(200, 200);
    d.set_radius(1);
    d.set_tau(0);
    d.set_bins_number(1, 1);
    d.reserve_tmp_arrays();
    d.raw_detect(noise);
    // The return value counts every candidate found, including those the full bin no longer takes.
    EXPECT_GT(d.get_local_maxima(noise, 1, 0), 1000);
    EXPECT_EQ(d.bins[0][0].size(), 1000u);

    // Without bins nothing of score 5 or less comes out, however many are asked.
    d.set_use_bins(false);
    std::vector<keypoint> pts(10000);
    // Passing the noise as the smoothed image too makes the responses come from the raw values.
    const int n = d.detect(noise, pts.data(), 10000, noise);
    int weak = 0;
    for (const keypoint& k : d.tmp_points)
        weak += k.score <= 5;
    EXPECT_GT(weak, 0);
    // Weak candidates stay in tmp_points and are only left out when the best points are picked.
    EXPECT_EQ(n, (int)d.tmp_points.size() - weak);
    for (int i = 0; i < n; ++i)
        EXPECT_GT(pts[i].score, 5);
}

TEST(vara, subpixel_refinement_offsets)
{
    // Responses around (20, 20) of 1000 + fx[column] + fy[row]: a paraboloid
    // whose peak offset is (M12 - M10) / 8 along x and (M21 - M01) / 8 along y.
    struct {
        // Except in the flat case, the two ends of each triple add up to -4, a curvature of 4, so
        // the peak offset is the end difference over 2 * 4: for {-3, 0, -1} it is (-1 + 3) / 8 =
        // 0.25.
        int fx[3], fy[3];
        float du, dv, score;
    } cases[] = {
        {{-6, 0, 2}, {2, 0, -6}, 1, -1, 996},          // offsets of exactly +1 and -1 are applied
        {{-7, 0, 3}, {-6, 0, 2}, 0.5f, 1, 994.875f},   // 1.25 is out of range: half a pixel
        {{-3, 0, -1}, {-2, 0, -2}, 0.25f, 0, 999.875f},
        {{0, 0, 0}, {0, 0, 0}, 0.5f, 0.5f, 1000},      // no peak to fit
    };
    // The same flat image serves all cases, so their different results can only come from the
    // scores written below.
    cv::Mat im(64, 64, CV_8UC1, cv::Scalar(50));
    for (auto& c : cases) {
        vara d(64, 64);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                d.scores.at<short>(19 + row, 19 + col) = (short)(1000 + c.fx[col] + c.fy[row]);
        keypoint k;
        k.u = 20;
        k.v = 20;
        k.score = 1000;
        d.subpix_refine(im, &k);
        EXPECT_FLOAT_EQ(k.u, 20 + c.du);
        EXPECT_FLOAT_EQ(k.v, 20 + c.dv);
        EXPECT_FLOAT_EQ(k.score, c.score);

        // Too close to the border for the window: unchanged.
        k.u = 3;
        // The row is well inside the image: one coordinate near the border is enough to leave the
        // point alone.
        k.v = 30;
        d.subpix_refine(im, &k);
        EXPECT_EQ(k.u, 3);
        EXPECT_EQ(k.v, 30);
    }
}

TEST(vara, row_parallel_responses_match_one_thread)
{
    cv::Mat im = grey_sample("aloeL.jpg");
    ASSERT_GT(im.rows, 1024 + 20);
    std::vector<keypoint> result[2];
    cv::Mat responses[2];
    const int threads[2] = {1, 8};
    const int saved = omp_get_max_threads();
    for (int t = 0; t < 2; ++t) {
        omp_set_num_threads(threads[t]);
        PyrImage p(im, 2, true);
        pyr_vara d(im.cols, im.rows, 2);
        d.set_radius(5);
        result[t] = detect_all(d, p, 800);
        // A deep copy, because the detector ends with this iteration.
        responses[t] = d.scores.clone();
    }
    // Restored before the assertions below, as a failing ASSERT leaves the test at once.
    omp_set_num_threads(saved);
    EXPECT_EQ(cv::norm(responses[0], responses[1], cv::NORM_INF), 0);
    ASSERT_EQ(result[0].size(), result[1].size());
    EXPECT_GT(result[0].size(), 700u);
    // The lists are compared unsorted, so the order of the keypoints must not depend on the number
    // of threads either.
    for (size_t i = 0; i < result[0].size(); ++i)
        EXPECT_EQ(key(result[0][i]), key(result[1][i])) << i;
}

TEST(vara, widths_not_multiple_of_four_read_the_right_pixels)
{
    cv::Mat src = grey_sample("leuvenA.jpg");
    cv::Mat narrow = src(cv::Rect(40, 30, 637, 480)).clone();
    cv::Mat padded;
    cv::copyMakeBorder(narrow, padded, 0, 0, 0, 3, cv::BORDER_REPLICATE);
    // The test needs a row step that is not a multiple of 4, which the compact clone provides.
    ASSERT_EQ(narrow.step, 637u);

    std::vector<kp_key> found[2];
    const cv::Mat* images[2] = {&narrow, &padded};
    for (int i = 0; i < 2; ++i) {
        PyrImage p(*images[i], 4, true);
        pyr_vara d(images[i]->cols, 480, 4);
        d.set_radius(5);
        // Bin borders depend on the image width, so 637 and 640 columns would share out the
        // keypoints differently.
        d.set_use_bins(false);
        // The replicated columns change results near the right edge, so the last 128 columns, 16
        // pixels on level 3, are left out. The high limit is meant to keep the choice of best
        // points from hiding a difference.
        found[i] = keys(detect_all(d, p, 20000), 637 - 128);
    }
    EXPECT_GT(found[0].size(), 500u);
    EXPECT_EQ(found[0], found[1]);
}

TEST(vara, level0_view_with_a_wider_row_step)
{
    cv::Mat src = grey_sample("building.jpg");
    cv::Mat view = src(cv::Rect(13, 20, 501, 400));
    // The view keeps the row step of the whole photo. Circle offsets computed for a step of 501
    // would address the wrong pixels in it, while its clone has exactly that step.
    ASSERT_NE(view.step, 501u);
    std::vector<kp_key> found[2];
    const cv::Mat images[2] = {view, view.clone()};
    for (int i = 0; i < 2; ++i) {
        PyrImage p(images[i], 3, true);
        pyr_vara d(501, 400, 3);
        d.set_radius(5);
        found[i] = keys(detect_all(d, p, 800));
    }
    EXPECT_GT(found[0].size(), 300u);
    EXPECT_EQ(found[0], found[1]);
}

TEST(vara, pyramid_positions_and_large_blobs)
{
    PyrImage p(grey_sample("fruits.jpg"), 4, true);
    pyr_vara d(512, 480, 4);
    d.set_radius(5);
    std::vector<keypoint> pts = detect_all(d, p, 800);
    int levels[4] = {};
    for (const keypoint& k : pts) {
        ASSERT_GE(k.scale, 0);
        ASSERT_LT(k.scale, 4);
        levels[k.scale]++;
        // u and v are in pixels of the keypoint's own level: u = 30.5 on level 2 is 30.5 * 4 = 122
        // at full resolution.
        EXPECT_FLOAT_EQ(k.level0_u, k.u * (1 << k.scale));
        EXPECT_FLOAT_EQ(k.level0_v, k.v * (1 << k.scale));
        EXPECT_FLOAT_EQ(k.fr_u(), k.level0_u);
        EXPECT_FLOAT_EQ(k.fr_v(), k.level0_v);
    }
    EXPECT_GT(levels[0], 0);
    EXPECT_GT(levels[1] + levels[2] + levels[3], 0);

    // Calling again on the same pyramid gives the same keypoints.
    std::vector<keypoint> again = detect_all(d, p, 800);
    // Candidates left in the bins by the first call would change this second result.
    ASSERT_EQ(again.size(), pts.size());
    for (size_t i = 0; i < pts.size(); ++i)
        EXPECT_EQ(key(again[i]), key(pts[i]));

    // A blob too wide for the circle at full resolution shows on a coarser level.
    const cv::Point2f centre(131.3f, 97.6f);
    // With sigma 9, a circle of radius 5 still sees about 203 against a peak of 220. On level 2 it
    // spans 20 full-resolution pixels and sees about 110, so the response is far stronger there.
    PyrImage big(blobs(cv::Size(256, 192), {centre}, 9.0f, 120), 4, true);
    pyr_vara d2(256, 192, 4);
    d2.set_radius(5);
    std::vector<keypoint> found = detect_all(d2, big, 800);
    ASSERT_FALSE(found.empty());
    const keypoint* best = &found[0];
    for (const keypoint& k : found)
        if (k.score > best->score)
            best = &k;
    EXPECT_GE(best->scale, 2);
    // The tolerance is one pixel of the keypoint's own level, for example 4 full-resolution pixels
    // on level 2.
    EXPECT_LT(std::hypot(best->level0_u - centre.x, best->level0_v - centre.y), float(1 << best->scale));
}

TEST(vara, blur_detection_orientation_and_level_statistics)
{
    // pyramidBlurDetect smooths with the radius' kernel, then detects.
    cv::Mat im = grey_sample("home.jpg");
    pyr_vara d(im.cols, im.rows, 3);
    d.set_radius(5);
    std::vector<keypoint> blurred(800);
    blurred.resize(d.pyramidBlurDetect(im, blurred.data(), 800));
    cv::Mat smooth;
    // The zero sigma lets OpenCV derive it from the kernel size. Size and border mode must match
    // the detector's own smoothing, or the keypoints would differ.
    cv::GaussianBlur(im, smooth, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
    PyrImage p(smooth, 3, true);
    std::vector<keypoint> direct = detect_all(d, p, 800);
    // Also guarantees the three keypoints read below.
    ASSERT_GT(direct.size(), 100u);
    EXPECT_EQ(keys(blurred), keys(direct));

    testing::internal::CaptureStdout();
    // Three points keep the percentages simple: one of them on a level prints as 33.3333%, the
    // stream's default six digits.
    d.stat_points(direct.data(), 3);
    const int first = direct[0].scale, second = direct[1].scale, third = direct[2].scale;
    std::string expected;
    for (int level = 0; level < 3; ++level) {
        int count = (first == level) + (second == level) + (third == level);
        std::ostringstream line;
        line << "Level " << level << ": " << count << " keypoints (" << float(count * 100) / 3 << "%)\n";
        expected += line.str();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);

    // Orientation points up the gradient, with y upwards.
    cv::Mat ramp(64, 64, CV_8UC1), down(64, 64, CV_8UC1);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            // The largest value is 3 * 63 = 189, so the ramp does not wrap around and its gradient
            // is constant.
            ramp.at<unsigned char>(y, x) = (unsigned char)(3 * x);
            down.at<unsigned char>(y, x) = (unsigned char)(3 * y);
        }
    PyrImage rp(ramp, 2, true), dp(down, 2, true);
    keypoint k[2];
    k[0].u = 30;
    k[0].v = 30;
    k[1].u = 20;
    k[1].v = 14;
    // The position is in level 1 pixels, so (20, 14) lies at (40, 28) of the full image.
    k[1].scale = 1;
    pyr_vara::cmp_orientation(&rp, k, 2);
    EXPECT_FLOAT_EQ(k[0].orientation, 0);
    EXPECT_FLOAT_EQ(k[1].orientation, 0);
    pyr_vara::cmp_orientation(&dp, k, 2);
    // Brightness grows down the image, which is the negative direction when y points up.
    EXPECT_FLOAT_EQ(k[0].orientation, (float)-M_PI / 2);
    EXPECT_FLOAT_EQ(k[1].orientation, (float)-M_PI / 2);
}

TEST(varaDeathTest, refuses_row_steps_and_level_counts_beyond_its_tables)
{
    // This style runs the test program anew for each death test instead of only forking, which
    // matters once OpenMP or OpenCV threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 32767 / 19 - 1 = 1723. The furthest offset is then at most 19 * 1723 + 19 = 32756, which
    // fits 16 bits; a step of 1724 could reach 32775.
    EXPECT_EQ(vara::max_step(19), 1723u);
    EXPECT_EQ(vara::max_step(5), 6552u);

    // 40 rows just hold a circle of radius 19, which spans 39.
    cv::Mat fits(40, 1723, CV_8UC1, cv::Scalar(0));
    vara ok(1723, 40);
    ok.set_radius(19);
    ok.raw_detect(fits);

    cv::Mat wide(40, 1724, CV_8UC1, cv::Scalar(0));
    vara d(1724, 40);
    d.set_radius(19);
    EXPECT_DEATH(d.raw_detect(wide), "morvane/vara.cpp:[0-9]+: Assertion `im.step <= vara::max_step\\(R\\)' failed");
    // The failing scan ran in a child process, so d is unchanged here. With radius 5 the same step
    // of 1724 is well below the limit of 6552.
    d.set_radius(5);
    d.raw_detect(wide);

    EXPECT_DEATH(pyr_vara(640, 480, 13), "Assertion `nbLev >= 1 && nbLev <= pyr_vara::max_levels' failed");
    pyr_vara twelve(640, 480, 12);
    EXPECT_EQ(twelve.score_pyramid->nbLev, 12);
}

TEST(varaDeathTest, refuses_pyramids_of_another_size)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pyr_vara d(320, 240, 3);
    // Each pyramid differs from the detector in one property, the level count or the width, so
    // each reaches its own assertion.
    PyrImage deeper(cv::Mat(240, 320, CV_8UC1, cv::Scalar(0)), 4, true);
    PyrImage wider(cv::Mat(240, 321, CV_8UC1, cv::Scalar(0)), 3, true);
    keypoint pts[16];
    EXPECT_DEATH(d.detect(&deeper, pts, 16), "Assertion `pim->nbLev <= score_pyramid->nbLev' failed");
    EXPECT_DEATH(d.detect(&wider, pts, 16), "Assertion `pim->images\\[0\\].cols == width");
    EXPECT_DEATH(d.pyramidBlurDetect(cv::Mat(240, 320, CV_8UC3), pts, 16),
                 "Assertion `im.channels\\(\\) == 1' failed");
    // A pyramid handed in by the caller must have the size of the image: here 321 columns against
    // 320.
    EXPECT_DEATH(d.pyramidBlurDetect(cv::Mat(240, 320, CV_8UC1), pts, 16, &wider),
                 "Assertion `im.cols == caller_pim->images\\[0\\].cols' failed");
}

}
