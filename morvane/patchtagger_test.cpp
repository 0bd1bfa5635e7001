#include "morvane/patchtagger.h"

#include "morvane/simd.h"
#include "morvane/testing/sample_data.h"
#include "morvane/testing/sample_patches.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const double two_pi = 2 * M_PI;
// One histogram bin spans 22.5 degrees, about 0.3927 radians; the orientation tolerances below are
// given in this unit.
const double bin_angle = two_pi / 16;

cv::Mat sample_image(const char* name)
{
    cv::Mat grey = cv::imread(morvane_test::sample_path(name), cv::IMREAD_GRAYSCALE);
    // A failed load is recorded but does not stop the test here, so the caller goes on with an
    // empty image.
    EXPECT_FALSE(grey.empty()) << name;
    return grey;
}

patch_tagger::descriptor describe(const cv::Mat& patch, float fu = 0, float fv = 0)
{
    patch_tagger::descriptor d;
    patch_tagger::singleton()->cmp_descriptor(patch, &d, fu, fv);
    return d;
}

// Smallest angle between two orientations, in radians.
double angle_between(double a, double b)
{
    // The fmod lets callers pass angles beyond a full turn, and the minimum takes the short way
    // round: 0.1 and 6.2 differ by 6.1, which gives about 0.18.
    double d = std::fmod(std::fabs(a - b), two_pi);
    return std::min(d, two_pi - d);
}

// Adds up all 64 cells in 64 bits. For a valid descriptor this must equal total; for an invalid
// one total is 0 while the cells may still hold sums.
uint64_t hist_sum(const patch_tagger::descriptor& d)
{
    uint64_t s = 0;
    for (int z = 0; z < patch_tagger::nb_zone; ++z)
        for (int o = 0; o < patch_tagger::nb_bin; ++o)
            s += d.hist[z][o];
    return s;
}

// The histogram as the tables define it, pixel by pixel.
void expect_table_histogram(const cv::Mat& patch, const patch_tagger::descriptor& d)
{
    const patch_tagger* t = patch_tagger::singleton();
    uint64_t h[4][16] = {};
    // The outermost rows and columns only serve as neighbours, since a central difference needs a
    // pixel on both sides. A 17x17 patch therefore contributes rows and columns 1 to 15, which
    // also keeps the index into the 16x16 spatial table in range.
    for (int y = 1; y < patch.rows - 1; ++y)
        for (int x = 1; x < patch.cols - 1; ++x) {
            // Integer division truncates towards zero, so differences of 5 and -5 become 2 and -2.
            // The extremes 255 and -255 become 127 and -127, and the offset of 255 below makes
            // both components valid table indices. A shift would round negative differences the
            // other way and pick other entries.
            int dx = (patch.at<uint8_t>(y, x + 1) - patch.at<uint8_t>(y, x - 1)) / 2;
            int dy = (patch.at<uint8_t>(y + 1, x) - patch.at<uint8_t>(y - 1, x)) / 2;
            const patch_tagger::gradient_entry& g = t->gradient[dy + 255][dx + 255];
            const patch_tagger::spatial_entry& s = t->spatial[y][x];
            // Each pixel is shared between two orientation bins and two zones, hence four
            // products. The cast comes before the multiplication because the weights are 32-bit
            // and their product could wrap.
            h[s.zone][g.bin] += (uint64_t)g.w0 * s.w0;
            h[s.zone][g.bin2] += (uint64_t)g.w1 * s.w0;
            h[s.zone2][g.bin] += (uint64_t)g.w0 * s.w1;
            h[s.zone2][g.bin2] += (uint64_t)g.w1 * s.w1;
        }
    // A fatal assertion in a helper returns from the helper only; the calling test carries on with
    // its next statement.
    for (int z = 0; z < 4; ++z)
        for (int o = 0; o < 16; ++o)
            ASSERT_EQ(d.hist[z][o], h[z][o]) << z << " " << o;
}

TEST(patch_tagger, tables)
{
    const patch_tagger* t = patch_tagger::singleton();
    EXPECT_EQ(t, patch_tagger::singleton());
    for (int dy = 0; dy < 511; ++dy)
        for (int dx = 0; dx < 511; ++dx) {
            const patch_tagger::gradient_entry& g = t->gradient[dy][dx];
            ASSERT_LT(g.bin, 16);
            ASSERT_LT(g.bin2, 16);
            ASSERT_GE(g.w0, g.w1) << "the nearer bin gets the larger share";
        }
    // Just below 2pi: bins 0 and 15, nearer 0.
    const patch_tagger::gradient_entry& g = t->gradient[-5 + 255][100 + 255];
    // With dy = -5 and dx = 100 the angle is about 0.05 radians below a full turn, or 0.13 of a
    // bin. Bin 0 is the nearer one and takes w0, and the second share wraps round to bin 15
    // instead of running to 16.
    EXPECT_EQ(g.bin, 0);
    EXPECT_EQ(g.bin2, 15);
    // A zero gradient has no direction, so its larger weight must be zero; uniform areas then add
    // nothing to the histogram.
    EXPECT_EQ(t->gradient[255][255].w0, 0u);

    int in_mask = 0;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            const patch_tagger::spatial_entry& s = t->spatial[r][c];
            EXPECT_LT(s.zone, 4);
            EXPECT_LT(s.zone2, 4);
            EXPECT_NE(s.zone, s.zone2);
            in_mask += t->mask_data[r][c] == 255;
            EXPECT_EQ(t->mask_data[r][c] == 255, patch_tagger::_weight[r][c] > 0.8f);
        }
    // Such a disc covers about 71 pixels, so the bounds leave room for how the weight threshold
    // falls on the pixel grid.
    EXPECT_GT(in_mask, 60);  // a disc of radius about 4.75
    EXPECT_LT(in_mask, 80);
    EXPECT_EQ(patch_tagger::_weight[7][7], 1.0f);
    // The matrix must be a header over mask_data, not a copy, so that both always show the same
    // mask.
    EXPECT_EQ(t->mask.data, &t->mask_data[0][0]);

    for (const patch_tagger::pair_entry& p : t->pairs) {
        EXPECT_LT(p.zone_a, 4);
        EXPECT_LT(p.bin_a, 16);
        EXPECT_LT(p.zone_b, 4);
        EXPECT_LT(p.bin_b, 16);
        // The two cells of a pair must differ, because a cell set against itself says nothing
        // about the histogram.
        EXPECT_FALSE(p.zone_a == p.zone_b && p.bin_a == p.bin_b);
    }
}

TEST(patch_tagger, dominant_orientation)
{
    // With left, peak and right counts l, c and r, the vertex lies (l - r) / (2 (l - 2c + r)) bins
    // from the peak. For the third case, 6, 10 and 2 give 4 / -24, or -1/6 of a bin from bin 0,
    // which wraps to just below a full turn. A flat top makes the divisor zero and has to be
    // handled apart.
    struct {
        uint64_t h[16];
        double expected;
    } cases[] = {
        // a symmetric peak: the bin's centre
        {{0, 0, 0, 5, 10, 5}, 4 * bin_angle},
        // two equal maxima: the higher bin wins
        {{0, 0, 10, 0, 0, 0, 0, 0, 10}, 8 * bin_angle},
        // peak in bin 0 leaning towards bin 15: just below 2pi
        {{10, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}, two_pi - bin_angle / 6},
        // flat top: no vertex, the peak bin's centre
        {{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, 15 * bin_angle},
        {{0}, 15 * bin_angle},
        // beyond 32 bits
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1ull << 40, (1ull << 41) + 1}, (12 - 1.0 / 6) * bin_angle},
    };
    for (const auto& c : cases) {
        float o = patch_tagger::dominant_orientation(c.h);
        EXPECT_GE(o, 0.0f);
        EXPECT_LT(o, two_pi);
        // The tolerance is tight enough to expose 32-bit truncation: the last case would shrink to
        // counts 0 and 1 and give the centre of bin 12, a sixth of a bin away.
        EXPECT_NEAR(o, c.expected, 0.02 * bin_angle);
    }
    // A peak in bin 0 a hair off towards bin 15 stays below 2pi.
    uint64_t h[16] = {1000000000, 999999999};
    h[15] = 1000000000;
    float o = patch_tagger::dominant_orientation(h);
    EXPECT_GE(o, 0.0f);
    // This literal is the float nearest to 2pi and lies slightly above it. An angle a hair below
    // 2pi could round up to it in float, and the strict comparison rejects that.
    EXPECT_LT(o, 6.2831855f);
}

TEST(patch_tagger, constant_patch_is_invalid)
{
    for (int grey : {0, 77, 255}) {
        cv::Mat patch(17, 17, CV_8UC1, cv::Scalar(grey));
        patch_tagger::descriptor d = describe(patch, 0.3f, 0.7f);
        EXPECT_EQ(d.total, 0u);
        EXPECT_TRUE(std::isfinite(d.orientation));
        EXPECT_GE(d.orientation, 0.0f);
        EXPECT_LT(d.orientation, two_pi);
        // The normalisation divides by the spread, which is zero here. The patch must come back as
        // plain zeros, with no NaN or infinity left in it.
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ((&d.norm_patch[0][0])[i], 0.0f);
    }
    // Contrast only outside the central disc: the histogram counts it, the
    // resampled disc is uniform.
    cv::Mat patch(17, 17, CV_8UC1, cv::Scalar(100));
    // The changed row gives pixels of row 1 a vertical difference of (100 - 200) / 2 = -50, and
    // the changed column gives pixels of column 15 a horizontal one of -50. Both lie well away
    // from the central disc.
    patch.row(0).setTo(200);
    patch.col(16).setTo(0);
    patch_tagger::descriptor d = describe(patch);
    EXPECT_EQ(d.total, 0u);
    EXPECT_GT(hist_sum(d), 0u);
}

TEST(patch_tagger, real_patches)
{
    const char* images[] = {"box.png", "graf1.png", "fruits.jpg"};
    for (const char* name : images) {
        cv::Mat grey = sample_image(name);
        for (const cv::KeyPoint& k : morvane_test::sample_patch_centres(grey, 200)) {
            patch_tagger::descriptor d = describe(morvane_test::patch_at(grey, k), 0.25f, 0.5f);
            ASSERT_GT(d.total, 0u) << name;
            // The total is checked against both groupings of the same sums, by zone and bin here
            // and by bin alone below.
            EXPECT_EQ(d.total, hist_sum(d));
            uint64_t oh = 0;
            for (uint64_t v : d.orientation_hist)
                oh += v;
            EXPECT_EQ(d.total, oh);
            ASSERT_GE(d.orientation, 0.0f);
            ASSERT_LT(d.orientation, two_pi);
            for (int i = 0; i < 256; ++i)
                ASSERT_TRUE(std::isfinite((&d.norm_patch[0][0])[i]));
            EXPECT_NEAR(d.correl(d), 1.0f, 1e-5);
            // Comparing pointers is enough, since name was copied from this very array. It limits
            // the slower table check to the first image.
            if (name == images[0]) {
                expect_table_histogram(morvane_test::patch_at(grey, k), d);
                // A smaller patch takes the plain path.
                cv::Mat small = morvane_test::patch_at(grey, k)(cv::Rect(2, 1, 13, 14));
                // The cut is 13 wide and 14 high and is a view into a wider image, so its rows are
                // not contiguous in memory and must be reached through the matrix step.
                patch_tagger::descriptor e = describe(small);
                expect_table_histogram(small, e);
            }
        }
    }
}

// The resampling takes bilinear samples along the orientation around the
// centre moved by (fu, fv), then normalises the central disc to 0.5 +- 0.5.
TEST(patch_tagger, resampling_follows_orientation)
{
    cv::Mat grey = sample_image("graf1.png");
    const patch_tagger* t = patch_tagger::singleton();
    for (const cv::KeyPoint& k : morvane_test::sample_patch_centres(grey, 20)) {
        cv::Mat patch = morvane_test::patch_at(grey, k);
        const float fu = 0.3f, fv = -0.4f;
        patch_tagger::descriptor d = describe(patch, fu, fv);
        // Sixteen samples spread over 17 pixels, hence the step of 17/16. At orientation 0 without
        // a shift, sample 0 falls at 8 - 7.5 * 1.0625 = 0.03 and sample 15 at 15.97.
        double a = 17.0 / 16 * std::cos(d.orientation), b = 17.0 / 16 * std::sin(d.orientation);
        double raw[16][16];
        double sum = 0, sum2 = 0;
        int n = 0;
        for (int j = 0; j < 16; ++j)
            for (int i = 0; i < 16; ++i) {
                double x = 8 + fu + a * (i - 7.5) - b * (j - 7.5);
                double y = 8 + fv + b * (i - 7.5) + a * (j - 7.5);
                int x0 = (int)std::floor(x), y0 = (int)std::floor(y);
                double ax = x - x0, ay = y - y0;
                // Clamping repeats the border pixels. It is needed because a turned window reaches
                // outside the patch: at 45 degrees its corners lie about 11.3 pixels from the
                // centre.
                auto px = [&](int yy, int xx) {
                    return (double)patch.at<uint8_t>(std::min(std::max(yy, 0), 16), std::min(std::max(xx, 0), 16));
                };
                raw[j][i] = (1 - ay) * ((1 - ax) * px(y0, x0) + ax * px(y0, x0 + 1)) +
                            ay * ((1 - ax) * px(y0 + 1, x0) + ax * px(y0 + 1, x0 + 1));
                // Only pixels under the mask shape the mean and spread, yet the normalisation
                // below is applied to all 256 samples.
                if (t->mask_data[j][i]) {
                    sum += raw[j][i];
                    sum2 += raw[j][i] * raw[j][i];
                    ++n;
                }
            }
        double m = sum / n, sd = std::sqrt(sum2 / n - m * m);
        for (int j = 0; j < 16; ++j)
            for (int i = 0; i < 16; ++i)
                ASSERT_NEAR(d.norm_patch[j][i], 0.5 + (raw[j][i] - m) * patch_tagger::_weight[j][i] * 0.5 / sd, 2e-3)
                    << i << "," << j;
    }
}

// The sampling is OpenCV's cvGetQuadrangleSubPix, bit for bit, inside the
// patch and past its border, for every angle and shift.
TEST(patch_tagger, sampling_is_cvGetQuadrangleSubPix)
{
    cv::Mat grey = sample_image("box_in_scene.png");
    std::vector<cv::KeyPoint> ks = morvane_test::sample_patch_centres(grey, 60);
    int cases = 0;
    for (size_t i = 0; i < ks.size(); ++i) {
        cv::Mat patch = morvane_test::patch_at(grey, ks[i]);
        for (int step = 0; step < 40; ++step) {
            float o = (float)(step * two_pi / 40 + 0.01 * i);
            float scale = step % 3 == 0 ? 17.0f / 16 : 1.0f + 0.37f * (step % 5);
            float fu = (float)((int)(i % 7) - 3) * 0.45f + 0.013f * step, fv = 0.9f * std::sin(o * 3.0f + i);
            float a = (float)(scale * std::cos((double)o)), b = (float)(scale * std::sin((double)o));
            float m[6] = {a, -b, 8 + fu, b, a, 8 + fv};
            float ours[256], theirs[256];
            morvane::simd::force_baseline(step % 2 == 1);
            patch_tagger::quadrangle_subpix(patch, ours, 16, 16, m);
            morvane::simd::force_baseline(false);
            CvMat map = cvMat(2, 3, CV_32FC1, m);
            CvMat src = cvMat(patch);
            CvMat dst = cvMat(16, 16, CV_32FC1, theirs);
            cvGetQuadrangleSubPix(&src, &dst, &map);
            ASSERT_EQ(std::memcmp(ours, theirs, sizeof(ours)), 0) << i << " " << step;
            ++cases;
        }
    }
    EXPECT_EQ(cases, 60 * 40);
}

// The whole descriptor as its definition computes it, with OpenCV's own
// sampling and spread, against cmp_descriptor with the processor's widest
// kernels and with the baseline ones: the same bits everywhere.
TEST(patch_tagger, descriptor_is_the_reference)
{
    const patch_tagger* t = patch_tagger::singleton();
    int n = 0;
    for (const char* name : {"graf3.png", "building.jpg", "box_in_scene.png"}) {
        cv::Mat grey = sample_image(name);
        for (const cv::KeyPoint& k : morvane_test::sample_patch_centres(grey, 150)) {
            cv::Mat patch = morvane_test::patch_at(grey, k);
            const float fu = 0.125f * (n % 8), fv = 0.875f - 0.25f * (n % 4);
            patch_tagger::descriptor ref = describe(patch, fu, fv);
            expect_table_histogram(patch, ref);
            ASSERT_EQ(ref.orientation, patch_tagger::dominant_orientation(ref.orientation_hist));

            float s = 17.0f / 16;
            float a = (float)(s * std::cos((double)ref.orientation)), b = (float)(s * std::sin((double)ref.orientation));
            float m[6] = {a, -b, 8 + fu, b, a, 8 + fv};
            float raw[256];
            CvMat map = cvMat(2, 3, CV_32FC1, m), src = cvMat(patch), dst = cvMat(16, 16, CV_32FC1, raw);
            cvGetQuadrangleSubPix(&src, &dst, &map);
            cv::Scalar mean, sdv;
            cv::meanStdDev(cv::Mat(16, 16, CV_32FC1, raw), mean, sdv, t->mask);
            ASSERT_GE(sdv[0], 1e-4);
            float kk = (float)(0.5 / sdv[0]);
            for (int i = 0; i < 256; ++i)
                raw[i] = (float)(0.5 + ((double)raw[i] - mean[0]) * (double)(&patch_tagger::_weight[0][0])[i] * (double)kk);
            ASSERT_EQ(std::memcmp(raw, ref.norm_patch, sizeof(raw)), 0) << name << " " << n;

            morvane::simd::force_baseline(true);
            patch_tagger::descriptor base = describe(patch, fu, fv);
            patch_tagger::compact_descriptor kept_base;
            t->cmp_descriptor(patch, &kept_base, fu, fv);
            morvane::simd::force_baseline(false);
            ASSERT_EQ(std::memcmp(base.hist, ref.hist, sizeof(ref.hist)), 0) << name << " " << n;
            ASSERT_EQ(std::memcmp(base.orientation_hist, ref.orientation_hist, sizeof(ref.orientation_hist)), 0);
            // What a keypoint keeps, computed without the zone histograms.
            patch_tagger::compact_descriptor kept;
            t->cmp_descriptor(patch, &kept, fu, fv);
            const patch_tagger::compact_descriptor* forms[] = {&base, &kept, &kept_base};
            for (const patch_tagger::compact_descriptor* c : forms) {
                ASSERT_EQ(c->total, ref.total);
                ASSERT_EQ(c->orientation, ref.orientation);
                ASSERT_EQ(std::memcmp(c->norm_patch, ref.norm_patch, sizeof(ref.norm_patch)), 0) << name << " " << n;
            }
            ++n;
        }
    }
    EXPECT_EQ(n, 450);
}

// The spread of the central disc is cv::meanStdDev's, bit for bit.
TEST(patch_tagger, masked_spread_is_meanStdDev)
{
    cv::Mat grey = sample_image("fruits.jpg");
    const patch_tagger* t = patch_tagger::singleton();
    int n = 0;
    for (const cv::KeyPoint& k : morvane_test::sample_patch_centres(grey, 300)) {
        float raw[256];
        // A fixed turn of about 24 degrees at off-grid positions yields fractional samples, for
        // which a different order of summation can show up in the last bits.
        float m[6] = {0.9f, -0.4f, 8.3f, 0.4f, 0.9f, 8.6f};
        patch_tagger::quadrangle_subpix(morvane_test::patch_at(grey, k), raw, 16, 16, m);
        cv::Scalar mean, sdv;
        cv::meanStdDev(cv::Mat(16, 16, CV_32FC1, raw), mean, sdv, t->mask);
        double mu, sd;
        t->masked_mean_sdv(raw, &mu, &sd);
        ASSERT_EQ(mu, mean[0]);
        ASSERT_EQ(sd, sdv[0]);
        ++n;
    }
    EXPECT_EQ(n, 300);
}

// A patch and the same neighbourhood turned by 90 degrees: orientations a
// quarter turn apart and the same rotation-normalised patch. The turn is
// about the centre of the spatial weights, pixel (7, 7), so that both
// histograms weigh the same pixels; the resampling centre, pixel (8, 8) of
// the first patch, then lies at (6, 8) of the turned one.
TEST(patch_tagger, rotation_invariance)
{
    const char* images[] = {"box.png", "graf1.png", "building.jpg"};
    int n = 0, within_bin = 0, correlated = 0;
    for (const char* name : images) {
        cv::Mat grey = sample_image(name);
        for (const cv::KeyPoint& k : morvane_test::sample_patch_centres(grey, 100)) {
            int x = (int)k.pt.x, y = (int)k.pt.y;
            // The turned patch reads image rows down to y - 1 - (16 - 7) = y - 10, two rows above
            // the upright patch, so keypoints nearer the top are skipped.
            if (y < 10)
                continue;
            cv::Mat patch = morvane_test::patch_at(grey, k);
            cv::Mat turned(17, 17, CV_8UC1);
            // y grows downwards: a clockwise turn takes +x to +y.
            for (int r = 0; r < 17; ++r)
                for (int c = 0; c < 17; ++c)
                    turned.at<uint8_t>(r, c) = grey.at<uint8_t>(y - 1 - (c - 7), x - 1 + (r - 7));
            // Column 6 lies two to the left of the default centre column 8, hence the shift of -2;
            // the row stays at 8.
            patch_tagger::descriptor d = describe(patch), e = describe(turned, -2, 0);
            ++n;
            if (angle_between(d.orientation + M_PI / 2, e.orientation) <= bin_angle)
                ++within_bin;
            if (d.correl(e) > 0.9f)
                ++correlated;
        }
    }
    // The gradient window (rows and columns 1..15) is not symmetric about
    // (7, 7): a few patches with two near-equal peaks swap them.
    EXPECT_GE(within_bin, n * 93 / 100);
    // Multiplying before dividing matters in integers: 300 patches require 279, whereas 93 / 100
    // taken first would be 0.
    EXPECT_GE(correlated, n * 93 / 100);
}

// Black/white edges: the sums pass 32 bits and the orientation is the
// gradient's. A hard edge only has exact gradients along the axes and the
// diagonals; a steep ramp has them at any angle.
TEST(patch_tagger, edge_has_the_orientation_of_its_gradient)
{
    for (int step = 0; step < 32; ++step) {
        bool hard = step < 8;
        // The eight hard edges are 45 degrees apart. The 24 ramps are 15 degrees apart with a
        // small offset, and their angles may pass a full turn, which angle_between folds back.
        double theta = hard ? step * two_pi / 8 : step * two_pi / 24 + 0.1;
        cv::Mat patch(17, 17, CV_8UC1);
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 17; ++x) {
                // The signed distance from a line through the centre pixel grows along theta, so
                // brightness rises that way and the gradient points along theta. The ramp goes
                // from 12 at distance -2 to 243 at distance 2.
                double dist = (x - 8) * std::cos(theta) + (y - 8) * std::sin(theta);
                patch.at<uint8_t>(y, x) =
                    hard ? (dist > 0 ? 255 : 0) : cv::saturate_cast<uint8_t>(255 / (1 + std::exp(-1.5 * dist)));
            }
        patch_tagger::descriptor d = describe(patch);
        EXPECT_GT(d.total, 0xffffffffull) << theta;
        EXPECT_LE(angle_between(d.orientation, theta), bin_angle / 2) << theta << " got " << d.orientation;
    }
}

TEST(patch_tagger, copy_has_its_own_patch)
{
    cv::Mat grey = sample_image("box.png");
    cv::KeyPoint k = morvane_test::sample_patch_centres(grey, 1).at(0);
    patch_tagger::descriptor d = describe(morvane_test::patch_at(grey, k));
    patch_tagger::descriptor copy(d), assigned;
    assigned = d;
    for (patch_tagger::descriptor* c : {&copy, &assigned}) {
        // The header must be made from the object it is called on. One stored in the struct would
        // be copied along and still point at the source's floats.
        EXPECT_EQ(c->norm_patch_mat().ptr<float>(), &c->norm_patch[0][0]);
        EXPECT_EQ(std::memcmp(c->norm_patch, d.norm_patch, sizeof(d.norm_patch)), 0);
        EXPECT_EQ(c->total, d.total);
        EXPECT_EQ(c->orientation, d.orientation);
        c->norm_patch_mat().setTo(0.25f);
    }
    // The writes through the copies' headers must not have reached the source.
    EXPECT_NE(d.norm_patch[3][3], 0.25f);
    float v[256];
    d.array(v);
    EXPECT_EQ(std::memcmp(v, d.norm_patch, sizeof(v)), 0);
}

// Two threads describe at once, as in the pipelined frame call.
TEST(patch_tagger, two_threads_give_the_serial_results)
{
    cv::Mat grey = sample_image("graf1.png");
    std::vector<cv::KeyPoint> ks = morvane_test::sample_patch_centres(grey, 400);
    // Both vectors get their full size up front, so the threads write to separate existing
    // elements and nothing is reallocated under them.
    std::vector<patch_tagger::descriptor> serial(ks.size()), parallel(ks.size());
    for (size_t i = 0; i < ks.size(); ++i)
        serial[i] = describe(morvane_test::patch_at(grey, ks[i]));
    // One thread takes the even indices and the other the odd ones, so no element is written
    // twice. The captured references stay valid because both threads are joined before the locals
    // go away.
    auto work = [&](size_t first) {
        const patch_tagger* t = patch_tagger::singleton();
        for (size_t i = first; i < ks.size(); i += 2)
            t->cmp_descriptor(morvane_test::patch_at(grey, ks[i]), &parallel[i], 0, 0);
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    for (size_t i = 0; i < ks.size(); ++i) {
        ASSERT_EQ(std::memcmp(serial[i].norm_patch, parallel[i].norm_patch, sizeof(serial[i].norm_patch)), 0);
        ASSERT_EQ(serial[i].orientation, parallel[i].orientation);
    }
}

TEST(patch_tagger, operations_without_caller)
{
    cv::Mat grey = sample_image("box.png");
    cv::KeyPoint k = morvane_test::sample_patch_centres(grey, 1).at(0);
    patch_tagger::descriptor d = describe(morvane_test::patch_at(grey, k));
    int code = patch_tagger::singleton()->project(&d);
    EXPECT_GE(code, 0);
    EXPECT_LT(code, 1 << 16);

    cv::Mat f;
    // compute_sift_descriptor works on float patches, so the 8-bit pixels are converted first,
    // keeping their values.
    morvane_test::patch_at(grey, k).convertTo(f, CV_32F);
    float sift[128];
    patch_tagger::compute_sift_descriptor(sift, f);
    double norm = 0;
    for (float v : sift) {
        ASSERT_GE(v, 0.0f);
        norm += v * v;
    }
    // The squares of the 128 values must add up to 1, that is, the vector comes back with unit
    // length.
    EXPECT_NEAR(norm, 1.0, 1e-3);
}

}
