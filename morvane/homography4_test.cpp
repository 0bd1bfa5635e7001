/*
 * Tests the SSE lane type, the four-point and RANSAC homographies built on it, and the
 * least-squares fit. Random points from fixed seeds go through one known homography, true_H, and
 * the results are held against it, against expected inlier lists or against OpenCV's fit. Many
 * output buffers are filled with marker values first, so that an untouched entry can be told from
 * a written one. ransac_h4 draws from rand(), whose state runs on between calls, so its checks
 * must hold for whatever samples come.
 */
#include "morvane/homography4.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct pt {
    float x, y;
};

// A perspective view of the kind the tracker meets: rotation, shear, translation.
const double true_H[3][3] = {
    {0.91, -0.21, 41.5},
    {0.17, 1.08, -23.25},
    {2.1e-4, -1.3e-4, 1.0},
};

// Works in double and rounds to float only at the end, so the mapped points are exact to about one
// float rounding per coordinate.
pt apply(const double H[3][3], pt p)
{
    double w = H[2][0] * p.x + H[2][1] * p.y + H[2][2];
    return {float((H[0][0] * p.x + H[0][1] * p.y + H[0][2]) / w),
            float((H[1][0] * p.x + H[1][1] * p.y + H[1][2]) / w)};
}

std::vector<pt> random_points(std::mt19937& rng, int n)
{
    std::uniform_real_distribution<float> ux(0, 640), uy(0, 480);
    std::vector<pt> pts(n);
    for (pt& p : pts)
        p = {ux(rng), uy(rng)};
    return pts;
}

std::vector<pt> mapped(const std::vector<pt>& src)
{
    std::vector<pt> dst;
    for (const pt& p : src)
        dst.push_back(apply(true_H, p));
    return dst;
}

// The stop support is the number of points, so the search ends early only when a hypothesis fits
// every pair within 3 pixels. Needs at least one point, since it takes the address of the first.
int ransac(const std::vector<pt>& src, const std::vector<pt>& dst, int max_iter, float H[3][3],
           char* mask = nullptr, float* src_in = nullptr, float* dst_in = nullptr)
{
    return ransac_h4(&src[0].x, sizeof(pt), &dst[0].x, sizeof(pt), int(src.size()), max_iter, 3.0f,
                     int(src.size()), H, mask, src_in, dst_in);
}

// Comparing bit patterns is stricter than comparing floats: 0 and -0 differ here, while two NaNs
// with the same bits are equal.
uint32_t bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

TEST(Fvec4, LanesMasksAndSelection)
{
    fvec4 a(1, 2, 3, 4);
    EXPECT_EQ(a[0], 4);
    EXPECT_EQ(a[3], 1);

    fvec4 one(1.0f);
    fvec4 x(5, 2, 1, -3);
    fvec4 lt = (x < fvec4(2)) & one;
    fvec4 gt = (x > fvec4(2)) & one;
    fvec4 le = (x <= fvec4(2)) & one;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lt[i], x[i] < 2 ? 1 : 0) << i;
        EXPECT_EQ(gt[i], x[i] > 2 ? 1 : 0) << i;
        EXPECT_EQ(le[i], x[i] <= 2 ? 1 : 0) << i;
    }

    fvec4 m = x < fvec4(2);
    fvec4 b(10, 20, 30, 40);
    // There is no operator~, so the mask is inverted by xor with all ones. Lanes 0 and 1 of x are
    // below 2 and keep -3 and 1; lanes 2 and 3 take 20 and 10 from b.
    fvec4 sel = (x & m) | (b & (m ^ fvec4(_mm_castsi128_ps(_mm_set1_epi32(-1)))));
    EXPECT_EQ(sel[0], -3);
    EXPECT_EQ(sel[1], 1);
    EXPECT_EQ(sel[2], 20);
    EXPECT_EQ(sel[3], 10);

    fvec4 neg = -x;
    fvec4 lo = min(x, fvec4(1.5f));
    fvec4 hi = max(x, fvec4(1.5f));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(neg[i], -x[i]);
        EXPECT_EQ(lo[i], std::min(x[i], 1.5f));
        EXPECT_EQ(hi[i], std::max(x[i], 1.5f));
    }
    fvec4 sum = x;
    EXPECT_EQ((sum += one)[0], -2);
    EXPECT_EQ(((x * fvec4(2) - fvec4(1)) / fvec4(2))[3], 4.5f);
}

TEST(Fvec4, HorizontalMaximumAndItsLowestLane)
{
    struct {
        fvec4 v;
        float max;
        int index;
    } cases[] = {
        {fvec4(9, 2, 2, 2), 9, 3},  // lane 3 alone
        {fvec4(9, 2, 9, 2), 9, 1},  // lanes 1 and 3 tie
        {fvec4(0, 0, 0, 0), 0, 0},
        {fvec4(1, 2, 3, 4), 4, 0},
        {fvec4(3, 7, 5, 6), 7, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.horizontal_max(), c.max);
        EXPECT_EQ(c.v.horizontal_max_index(), c.index);
    }
}

// Four different quadrilaterals, one per lane.
void quads(std::mt19937& rng, fvec4 p[4][2])
{
    std::uniform_real_distribution<float> u(-50, 50);
    // The corners run in the order homography4_from_4pt expects. Shifts of at most 50 on sides of
    // 300 and 400 cannot put three corners on one line, where the solve would divide by zero.
    const float corner[4][2] = {{0, 0}, {0, 300}, {400, 300}, {400, 0}};
    for (int c = 0; c < 4; ++c)
        for (int lane = 0; lane < 4; ++lane) {
            p[c][0][lane] = corner[c][0] + u(rng);
            p[c][1][lane] = corner[c][1] + u(rng);
        }
}

TEST(Homography4, UnitSquareAndCorrespondences)
{
    std::mt19937 rng(7);
    fvec4 p[4][2], q[4][2];
    quads(rng, p);
    quads(rng, q);

    fvec4 H[9];
    homography4_from_4pt(p[0], p[1], p[2], p[3], H);
    const float unit[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    for (int c = 0; c < 4; ++c) {
        fvec4 in[2] = {fvec4(unit[c][0]), fvec4(unit[c][1])};
        fvec4 out[2];
        homography4_transform(in, H, out);
        for (int lane = 0; lane < 4; ++lane) {
            EXPECT_NEAR(out[0][lane], p[c][0][lane], 1e-3) << c << " " << lane;
            EXPECT_NEAR(out[1][lane], p[c][1][lane], 1e-3) << c << " " << lane;
        }
    }

    homography4_from_4corresp(p[0], p[1], p[2], p[3], q[0], q[1], q[2], q[3], H);
    for (int c = 0; c < 4; ++c) {
        fvec4 out[2];
        homography4_transform(p[c], H, out);
        for (int lane = 0; lane < 4; ++lane) {
            // The tolerance is ten times wider than above: two square maps, an inverse and a
            // product add up their single-precision rounding.
            EXPECT_NEAR(out[0][lane], q[c][0][lane], 1e-2) << c << " " << lane;
            EXPECT_NEAR(out[1][lane], q[c][1][lane], 1e-2) << c << " " << lane;
        }
    }
}

// The support counted in lanes must equal the inliers the scalar pass writes,
// so both mappings have to give the same bits.
TEST(Homography4, LaneAndScalarMappingRoundAlike)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1000, 1000);
    for (int round = 0; round < 50; ++round) {
        fvec4 p[4][2], q[4][2];
        quads(rng, p);
        quads(rng, q);
        fvec4 H4[9];
        homography4_from_4corresp(p[0], p[1], p[2], p[3], q[0], q[1], q[2], q[3], H4);
        for (int lane = 0; lane < 4; ++lane) {
            float H[3][3];
            for (int e = 0; e < 9; ++e)
                H[e / 3][e % 3] = H4[e][lane];
            for (int k = 0; k < 20; ++k) {
                float pt1[2] = {u(rng), u(rng)};
                fvec4 in[2] = {fvec4(pt1[0]), fvec4(pt1[1])};
                fvec4 out4[2];
                float out1[2];
                homography4_transform(in, H4, out4);
                homography_transform(pt1, H, out1);
                ASSERT_EQ(bits(out4[0][lane]), bits(out1[0]));
                ASSERT_EQ(bits(out4[1][lane]), bits(out1[1]));
            }
        }
    }
}

TEST(RansacH4, ExactDataGivesEveryPointAndTheHomography)
{
    std::mt19937 rng(1);
    std::vector<pt> src = random_points(rng, 50);
    std::vector<pt> dst = mapped(src);
    std::vector<char> mask(50, 7);
    float H[3][3];
    // At 3 pixels the first sample that every point supports wins, and a nearly
    // collinear one fits H coarsely in single precision. A threshold of a few
    // float steps lets only a precise hypothesis reach full support.
    EXPECT_EQ(ransac_h4(&src[0].x, 8, &dst[0].x, 8, 50, 1000, 5e-4f, 50, H, mask.data(), nullptr,
                        nullptr),
              50);
    for (char m : mask)
        EXPECT_EQ(m, char(255));
    // H is not normalised; compare it up to scale.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(H[i][j] / H[2][2], true_H[i][j], 1e-4 * std::fabs(true_H[i][j]))
                << i << " " << j;

    EXPECT_EQ(ransac(src, dst, 1000, H, mask.data()), 50);
}

TEST(RansacH4, InliersAmongOutliers)
{
    const int n = 100;
    std::mt19937 rng(3);
    std::vector<pt> src = random_points(rng, n);
    std::vector<pt> dst = mapped(src);
    std::vector<bool> truth(n, true);
    // 40 outliers scattered among the inliers, each far off its true place.
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::uniform_real_distribution<float> off(25, 200);
    // The first 40 entries of a permutation are 40 different points. The low two bits of k give
    // the signs, so k = 0, 1, 2, 3 moves by (-,-), (+,-), (-,+), (+,+). At least 25 on both axes
    // makes at least 35 pixels, well past the threshold of 3.
    for (int k = 0; k < 40; ++k) {
        int i = order[k];
        truth[i] = false;
        dst[i].x += (k & 1) ? off(rng) : -off(rng);
        dst[i].y += (k & 2) ? off(rng) : -off(rng);
    }
    std::vector<pt> in_src, in_dst;
    for (int i = 0; i < n; ++i)
        if (truth[i]) {
            in_src.push_back(src[i]);
            in_dst.push_back(dst[i]);
        }

    enum { in_place, separate, mask_only } modes[] = {in_place, separate, mask_only};
    for (auto mode : modes) {
        SCOPED_TRACE(mode);
        std::vector<pt> s = src, d = dst;
        std::vector<pt> s_out(n, {-1, -1}), d_out(n, {-1, -1});
        std::vector<char> mask(n, 7);
        float H[3][3];
        int got;
        if (mode == in_place)
            got = ransac(s, d, 500, H, mask.data(), &s[0].x, &d[0].x);
        else if (mode == separate)
            got = ransac(s, d, 500, H, mask.data(), &s_out[0].x, &d_out[0].x);
        else
            got = ransac(s, d, 500, H, mask.data());
        // About one sample in eight holds inliers only (60/100 * 59/99 * 58/98 * 57/97 = 0.12),
        // and 500 iterations try 2000 samples. This must stop the test on failure, since got
        // bounds the reads of in_src and in_dst below.
        ASSERT_EQ(got, 60);

        int marked = 0;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(mask[i], truth[i] ? char(255) : char(0)) << i;
            marked += mask[i] == char(255);
        }
        EXPECT_EQ(marked, got);

        if (mode == mask_only) {
            EXPECT_EQ(std::memcmp(s.data(), src.data(), n * sizeof(pt)), 0);
            continue;
        }
        const std::vector<pt>& so = mode == in_place ? s : s_out;
        const std::vector<pt>& dout = mode == in_place ? d : d_out;
        for (int k = 0; k < got; ++k) {
            EXPECT_EQ(so[k].x, in_src[k].x) << k;
            EXPECT_EQ(so[k].y, in_src[k].y) << k;
            EXPECT_EQ(dout[k].x, in_dst[k].x) << k;
            EXPECT_EQ(dout[k].y, in_dst[k].y) << k;
        }
        // Nothing beyond the inliers is written.
        if (mode == separate) {
            EXPECT_EQ(s_out[got].x, -1);
        }
    }
}

TEST(RansacH4, StridedInputAndStopSupport)
{
    // Points inside larger records, as a caller's own structs would hold them.
    struct rec {
        float x, y, score, pad;
    };
    std::mt19937 rng(5);
    std::vector<pt> src = random_points(rng, 30);
    std::vector<pt> dst = mapped(src);
    std::vector<rec> rs, rd;
    for (int i = 0; i < 30; ++i) {
        // The values beside x and y are huge, so a wrong stride would take them for coordinates
        // and lose the support.
        rs.push_back({src[i].x, src[i].y, 1e9f, 1e9f});
        rd.push_back({dst[i].x, dst[i].y, -1e9f, -1e9f});
    }
    float H[3][3];
    std::vector<pt> s_out(30), d_out(30);
    // The stop support of 10 is tested only after an iteration has counted all points, so the
    // return can exceed it. With a null mask, the inlier arrays alone must make the final pass
    // run.
    int got = ransac_h4(&rs[0].x, sizeof(rec), &rd[0].x, sizeof(rec), 30, 100, 2.0f, 10, H,
                        nullptr, &s_out[0].x, &d_out[0].x);
    EXPECT_EQ(got, 30);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(s_out[i].x, src[i].x);
        EXPECT_EQ(d_out[i].y, dst[i].y);
    }
}

// Outputs that must stay as they were, or must agree with a return of 0.
struct sentinel_outputs {
    float H[3][3];
    std::vector<char> mask;
    std::vector<pt> s_out, d_out;

    explicit sentinel_outputs(int n) : mask(n, 7), s_out(n, {-1, -1}), d_out(n, {-1, -1})
    {
        for (auto& r : H)
            for (float& e : r)
                e = 42;
    }
    // The n given to the constructor must be at least src.size(), as ransac_h4 may write that many
    // mask entries and inliers.
    int run(const std::vector<pt>& src, const std::vector<pt>& dst, int max_iter)
    {
        return ransac(src, dst, max_iter, H, mask.data(), &s_out[0].x, &d_out[0].x);
    }
    bool inliers_untouched() const
    {
        for (size_t i = 0; i < s_out.size(); ++i)
            if (s_out[i].x != -1 || d_out[i].x != -1)
                return false;
        return true;
    }
};

TEST(RansacH4, FourPointsOrFewerTouchNothing)
{
    std::mt19937 rng(2);
    std::vector<pt> src = random_points(rng, 4);
    std::vector<pt> dst = mapped(src);
    // Four is the largest count ransac_h4 turns away. The buffers hold four points at every n, so
    // the addresses of their first entries are valid even for 0.
    for (int n : {0, 3, 4}) {
        sentinel_outputs out(4);
        EXPECT_EQ(ransac_h4(&src[0].x, 8, &dst[0].x, 8, n, 100, 3.0f, 100, out.H, out.mask.data(),
                            &out.s_out[0].x, &out.d_out[0].x),
                  0);
        EXPECT_EQ(out.H[1][1], 42);
        EXPECT_EQ(out.mask[0], 7);
        EXPECT_TRUE(out.inliers_untouched());
    }
}

// With five points in general position, any four distinct indices give a
// hypothesis that every point supports; a repeated index gives none. So a
// single iteration returns 5 whenever each lane draws distinct indices.
TEST(RansacH4, FivePointsDrawDistinctSamples)
{
    std::vector<pt> src = {{10, 10}, {300, 20}, {320, 240}, {30, 260}, {170, 120}};
    std::vector<pt> dst = mapped(src);
    float H[3][3];
    // Each call goes on from the last rand() state, so the 2000 calls try 8000 lane samples. The
    // stop support of 100 is out of reach, and the single iteration decides the result.
    for (int call = 0; call < 2000; ++call)
        ASSERT_EQ(ransac_h4(&src[0].x, 8, &dst[0].x, 8, 5, 1, 1.0f, 100, H, nullptr, nullptr,
                            nullptr),
                  5)
            << call;
}

TEST(RansacH4, NoSupportWritesZeroAndNoNaN)
{
    // Points on a line, on exact integer coordinates: every sample is degenerate.
    std::vector<pt> src, dst;
    // Source points are (3i, 6i + 1), small enough for every product to be exact in float. In
    // homography4_from_4pt the denominator is then exactly 0 and t infinite, while the numerators
    // of g and h are exactly 0, so both become NaN. No ordered comparison with NaN holds, hence no
    // lane gains support and bestH stays zero.
    for (int i = 0; i < 40; ++i) {
        src.push_back({float(i * 3), float(2 * i * 3 + 1)});
        dst.push_back({float(5 + 2 * i * 3), float(7 - i * 3)});
    }
    struct {
        const char* what;
        int max_iter;
    } cases[] = {{"collinear", 200}, {"no iteration", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sentinel_outputs out(40);
        // With H all zero the final pass divides by w = 0 and gets NaN for each mapped point, so
        // its inlier test fails as well: the mask becomes 0 and no inlier is packed.
        EXPECT_EQ(out.run(src, dst, c.max_iter), 0);
        for (auto& r : out.H)
            for (float e : r)
                EXPECT_EQ(e, 0.0f);
        for (char m : out.mask)
            EXPECT_EQ(m, 0);
        EXPECT_TRUE(out.inliers_untouched());
    }
}

// The sum of squared transfer distances of a fit, in double precision.
double transfer_error(const float H[3][3], const std::vector<pt>& src, const std::vector<pt>& dst)
{
    // The scale of H cancels in the division by w, so homographies with different scales can be
    // compared by this error.
    double e = 0;
    for (size_t i = 0; i < src.size(); ++i) {
        double w = H[2][0] * src[i].x + H[2][1] * src[i].y + H[2][2];
        double u = (H[0][0] * src[i].x + H[0][1] * src[i].y + H[0][2]) / w;
        double v = (H[1][0] * src[i].x + H[1][1] * src[i].y + H[1][2]) / w;
        e += (u - dst[i].x) * (u - dst[i].x) + (v - dst[i].y) * (v - dst[i].y);
    }
    return e;
}

TEST(FitHomography, ExactDataGivesTheHomography)
{
    std::mt19937 rng(11);
    // Four pairs give eight equations for the eight free parameters, the fewest accepted; five and
    // fifty leave more equations than unknowns.
    for (int n : {4, 5, 50}) {
        std::vector<pt> src = random_points(rng, n);
        std::vector<pt> dst = mapped(src);
        float H[3][3];
        ASSERT_TRUE(fit_homography(&src[0].x, 8, &dst[0].x, 8, n, H)) << n;
        // Unlike the RANSAC result, H comes scaled to H[2][2] = 1 and needs no division. The
        // absolute 1e-6 matters for the perspective terms: 1e-4 of 2.1e-4 would be only 2.1e-8.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(H[i][j], true_H[i][j], 1e-4 * std::fabs(true_H[i][j]) + 1e-6) << n << ": " << i << j;
        EXPECT_LT(transfer_error(H, src, dst), 1e-6 * n) << n;
    }
}

// Noisy pairs, some of them off by a few pixels as RANSAC inliers are: the
// fit's error is no larger than that of OpenCV's least-squares fit (its
// direct fit refined by Levenberg-Marquardt), within rounding.
TEST(FitHomography, NoWorseThanOpenCVLeastSquares)
{
    std::mt19937 rng(13);
    std::normal_distribution<float> noise(0, 0.7f);
    std::uniform_real_distribution<float> off(-3, 3);
    for (int trial = 0; trial < 20; ++trial) {
        int n = 10 + 25 * trial;
        std::vector<pt> src = random_points(rng, n);
        std::vector<pt> dst = mapped(src);
        for (int i = 0; i < n; ++i) {
            dst[i].x += i % 7 == 0 ? off(rng) : noise(rng);
            dst[i].y += i % 7 == 0 ? off(rng) : noise(rng);
        }
        float H[3][3];
        ASSERT_TRUE(fit_homography(&src[0].x, 8, &dst[0].x, 8, n, H)) << trial;
        // The matrices are headers over the vectors' own memory, two floats per point, so src and
        // dst must stay alive and unresized. Method 0 makes findHomography use all pairs, as
        // fit_homography does, with no outlier rejection.
        cv::Mat s(n, 1, CV_32FC2, src.data()), d(n, 1, CV_32FC2, dst.data());
        cv::Mat h = cv::findHomography(s, d, 0);
        // findHomography gives an empty matrix when it fails, and reading elements from that would
        // be invalid.
        ASSERT_EQ(h.rows, 3);
        float theirs[3][3];
        for (int i = 0; i < 9; ++i)
            theirs[i / 3][i % 3] = float(h.at<double>(i / 3, i % 3));
        double ours_err = transfer_error(H, src, dst), their_err = transfer_error(theirs, src, dst);
        EXPECT_LE(ours_err, their_err * (1 + 1e-5)) << trial;
    }
}

TEST(FitHomography, StrideAndTooFewOrCollinearPairs)
{
    // The coordinates start 4 bytes into each 12-byte record, so the pointer passed is &rs[0].x
    // and the score of the next record lies between two points.
    struct rec {
        float score, x, y;
    };
    std::mt19937 rng(17);
    std::vector<pt> src = random_points(rng, 30);
    std::vector<pt> dst = mapped(src);
    std::vector<rec> rs, rd;
    for (int i = 0; i < 30; ++i) {
        rs.push_back({1e9f, src[i].x, src[i].y});
        rd.push_back({-1e9f, dst[i].x, dst[i].y});
    }
    float packed[3][3], strided[3][3];
    ASSERT_TRUE(fit_homography(&src[0].x, 8, &dst[0].x, 8, 30, packed));
    ASSERT_TRUE(fit_homography(&rs[0].x, sizeof(rec), &rd[0].x, sizeof(rec), 30, strided));
    // The same values in the same order go through the same arithmetic, so the two results must
    // agree to the last bit, not just closely.
    EXPECT_EQ(std::memcmp(packed, strided, sizeof(packed)), 0);

    std::vector<pt> line_src, line_dst;
    for (int i = 0; i < 20; ++i) {
        line_src.push_back({float(10 + 7 * i), float(20 + 3 * i)});
        // A homography maps lines to lines, so the destination points are collinear too, up to
        // float rounding. normaliser::set already refuses the source points, whose smaller spread
        // is zero up to rounding and not above 1e-6.
        line_dst.push_back(apply(true_H, line_src.back()));
    }
    struct {
        const char* what;
        const std::vector<pt>& s;
        const std::vector<pt>& d;
        int n;
    } cases[] = {{"three pairs", src, dst, 3}, {"collinear", line_src, line_dst, 20}, {"none", src, dst, 0}};
    for (const auto& c : cases) {
        float H[3][3];
        for (auto& r : H)
            for (float& e : r)
                e = 42;
        EXPECT_FALSE(fit_homography(&c.s[0].x, 8, &c.d[0].x, 8, c.n, H)) << c.what;
        for (auto& r : H)
            for (float e : r)
                EXPECT_EQ(e, 42) << c.what;
    }
}

}
