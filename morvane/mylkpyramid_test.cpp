/*
 * Runs the pyramid optical flow on views of one photograph displaced by known amounts and compares
 * the points it finds with where the scene really went. The views are cut from a single blurred
 * image, wrapped in pyramids and passed with picked corners to one helper, which returns
 * positions, status and error together. The first tests measure accuracy, starting points, lost
 * points and the meaning of the error. The later ones demand results identical to a plain run when
 * threads or other kernels do the work, and the last covers pyramids too deep for their image.
 */
#include "morvane/mylkpyramid.h"

#include "morvane/frame_team.h"
#include "morvane/simd.h"
#include "morvane/testing/sample_data.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Stops after 20 iterations or once a step falls below 0.001 px, enough to judge accuracy by the
// images and not by an early stop.
const cv::TermCriteria precise(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.001);
const cv::TermCriteria tracker_criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 3, 0.1);

cv::Mat aloe()
{
    // Decoded once and shared: each caller gets a header on the same pixels, so none may write to
    // them. Ignoring the orientation tag keeps the crops below at fixed places.
    static cv::Mat im = cv::imread(morvane_test::sample_path("aloeL.jpg"),
                                   cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION);
    // EXPECT and not ASSERT, whose bare return does not compile in a function that returns a
    // value.
    EXPECT_FALSE(im.empty());
    return im;
}

// A quarter-resolution view of the real image whose origin is moved by (ox, oy)
// full-resolution pixels: the same scene shifted by exactly (ox, oy) / 4. A
// slight blur at full resolution, the same for every view, keeps the finest
// texture within what bilinear sampling follows (unblurred, both this flow and
// OpenCV's stray up to 0.06 px at quarter-pixel shifts).
cv::Mat quarter_view(int ox, int oy)
{
    static cv::Mat smooth;
    if (smooth.empty())
        cv::GaussianBlur(aloe(), smooth, cv::Size(0, 0), 2.0);
    cv::Mat out;
    // Each output pixel averages a 4 x 4 block, so whole-pixel moves of the crop become exact
    // quarter-pixel shifts. A detail at full-resolution x = 416 lies at (416 - 16) / 4 = 100 for
    // ox = 0 and at 98 for ox = 8: the scene moves against the origin. ox and oy must not go below
    // -16, or the crop leaves the image.
    cv::resize(smooth(cv::Rect(16 + ox, 16 + oy, 1200, 1040)), out, cv::Size(300, 260), 0, 0, cv::INTER_AREA);
    return out;
}

// Corners away from the border, where the window sees texture.
std::vector<cv::Point2f> corners(const cv::Mat& im, int margin, int max_count)
{
    cv::Mat mask(im.size(), CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(margin, margin, im.cols - 2 * margin, im.rows - 2 * margin)).setTo(255);
    std::vector<cv::Point2f> pts;
    // Corners keep 10 px apart and need 2% of the best corner's quality, so fewer than max_count
    // may come back.
    cv::goodFeaturesToTrack(im, pts, max_count, 0.02, 10, mask);
    return pts;
}

struct flow_result {
    std::vector<cv::Point2f> found;
    std::vector<char> status;
    std::vector<float> error;
};

// Tracks pts from a to b with a 16 x 16 window and the level count of a; b is to be built with as
// many levels. The guesses serve as starting points only if flags holds LKFLOW_INITIAL_GUESSES.
flow_result run_flow(const PyrImage& a, const PyrImage& b, const std::vector<cv::Point2f>& pts,
                     cv::TermCriteria criteria, int flags = 0, const std::vector<cv::Point2f>* guesses = 0)
{
    flow_result r;
    r.found = guesses ? *guesses : std::vector<cv::Point2f>(pts.size());
    // 7 and -1 are values no test expects, so an entry the flow leaves unwritten shows up in the
    // checks.
    r.status.assign(pts.size(), 7);
    r.error.assign(pts.size(), -1);
    myCalcOpticalFlowPyrLK(&a, &b, pts.data(), r.found.data(), (int)pts.size(), cv::Size(16, 16), a.nbLev,
                           r.status.data(), r.error.data(), criteria, flags);
    return r;
}

TEST(myCalcOpticalFlowPyrLK, follows_a_known_subpixel_shift)
{
    const cv::Mat base = quarter_view(0, 0);
    PyrImage a(base, 4, true);
    const std::vector<cv::Point2f> pts = corners(base, 20, 150);
    // Guards against a loop over few or no points, which would pass without proving much.
    ASSERT_GT(pts.size(), 100u);
    const int shifts[][2] = {{1, 3}, {-6, 2}, {8, -4}, {10, 7}};
    for (auto& s : shifts) {
        const cv::Point2f shift(s[0] / 4.0f, s[1] / 4.0f);
        PyrImage b(quarter_view(s[0], s[1]), 4, true);
        flow_result r = run_flow(a, b, pts, precise);
        for (size_t i = 0; i < pts.size(); ++i) {
            ASSERT_EQ(r.status[i], 1) << pts[i] << " shift " << shift;
            // The origin moved by +shift, so the scene moved by -shift: for {10, 7} a point at
            // (100, 80) is expected at (97.5, 78.25).
            const cv::Point2f expected = pts[i] - shift;
            EXPECT_NEAR(r.found[i].x, expected.x, 0.05) << pts[i] << " shift " << shift;
            EXPECT_NEAR(r.found[i].y, expected.y, 0.05) << pts[i] << " shift " << shift;
        }
    }
}

TEST(myCalcOpticalFlowPyrLK, tracker_settings_from_a_predicted_position)
{
    const cv::Mat base = quarter_view(0, 0);
    PyrImage a(base, 4, true);
    PyrImage b(quarter_view(-13, 9), 4, true);
    const std::vector<cv::Point2f> pts = corners(base, 20, 100);
    std::vector<cv::Point2f> guesses;
    // The origin moves by (-13, 9), so the true motion is (3.25, -2.25); each guess starts a
    // quarter pixel off on both axes.
    for (const cv::Point2f& p : pts)
        guesses.push_back(p + cv::Point2f(3.0f, -2.5f));
    flow_result r = run_flow(a, b, pts, tracker_criteria, LKFLOW_INITIAL_GUESSES, &guesses);
    int close = 0;
    for (size_t i = 0; i < pts.size(); ++i)
        close += r.status[i] == 1 && cv::norm(r.found[i] - (pts[i] + cv::Point2f(3.25f, -2.25f))) < 0.1;
    // With three iterations at most, a tenth of the points may miss: of 95 points, 95 * 9 / 10 =
    // 85 must be close.
    EXPECT_GE(close, (int)pts.size() * 9 / 10);
}

TEST(myCalcOpticalFlowPyrLK, without_iterations_the_start_comes_back)
{
    const cv::Mat base = quarter_view(0, 0);
    // The second view is shifted by half a pixel, so that even one step of the flow would move the
    // points off their start.
    PyrImage a(base, 4, true), b(quarter_view(2, 2), 4, true);
    const std::vector<cv::Point2f> pts = {{100.3f, 80.7f}, {150.5f, 120.25f}};
    const std::vector<cv::Point2f> guesses = {{104.125f, 77.5f}, {151, 119}};
    flow_result r = run_flow(a, b, pts, cv::TermCriteria(cv::TermCriteria::COUNT, 0, 0),
                             LKFLOW_INITIAL_GUESSES, &guesses);
    for (size_t i = 0; i < pts.size(); ++i) {
        EXPECT_EQ(r.status[i], 1);
        EXPECT_EQ(r.found[i], guesses[i]);
    }
    // Without the flag the start is the point itself, not the zeros that run_flow puts in found.
    r = run_flow(a, b, pts, cv::TermCriteria(cv::TermCriteria::COUNT, 0, 0));
    EXPECT_EQ(r.found, pts);
}

TEST(myCalcOpticalFlowPyrLK, flat_regions_and_points_outside_are_lost)
{
    // Texture on the left, a uniform grey on the right.
    cv::Mat im(480, 640, CV_8UC1, cv::Scalar(128));
    aloe()(cv::Rect(300, 300, 200, 480)).copyTo(im(cv::Rect(0, 0, 200, 480)));
    cv::Mat moved;
    // The matrix maps source to destination, so the texture moves right by 1.5 and up by 0.5:
    // (100.5, 240) goes to (102, 239.5).
    cv::warpAffine(im, moved, cv::Mat(cv::Matx23d(1, 0, 1.5, 0, 1, -0.5)), im.size(), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    PyrImage a(im, 4, true), b(moved, 4, true);

    // The order matters to the index ranges below: 0 is flat, 1 to 4 lie outside each side of the
    // image, 5 to 7 lie in the texture, the last two within 4 px of the border.
    const std::vector<cv::Point2f> pts = {{500, 240}, {-40, 100}, {700, 100}, {300, -40}, {300, 530},
                                          {100.5f, 240}, {3.5f, 200}, {120, 2.5f}};
    flow_result r = run_flow(a, b, pts, precise);
    // The flat point is lost on the coarsest level, in whose pixels it stays.
    EXPECT_EQ(r.status[0], 0);
    // Four levels halve the size three times, hence 0.125: (500, 240) comes back as (62.5, 30).
    // The position of a lost point is therefore not in full-resolution pixels, and status has to
    // be read first.
    EXPECT_EQ(r.found[0], pts[0] * 0.125f);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(r.status[i], 0) << pts[i];
    // Inside the texture, also with the window clipped by the border.
    for (int i = 5; i < 8; ++i) {
        ASSERT_EQ(r.status[i], 1) << pts[i];
        EXPECT_NEAR(r.found[i].x, pts[i].x + 1.5f, 0.1) << pts[i];
        EXPECT_NEAR(r.found[i].y, pts[i].y - 0.5f, 0.1) << pts[i];
    }
    // Lost points get an error of 0, written over the -1 set beforehand, so a zero error alone
    // does not mean a perfect match.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(r.error[i], 0) << pts[i];
}

TEST(myCalcOpticalFlowPyrLK, error_is_the_residual_or_the_min_eigenvalue)
{
    const cv::Mat base = quarter_view(0, 0);
    // The clone has equal pixels in its own buffer: the true motion is zero and the residual
    // should nearly vanish.
    PyrImage a(base, 3, true), same(base.clone(), 3, true);
    const std::vector<cv::Point2f> pts = corners(base, 20, 20);
    flow_result residual = run_flow(a, same, pts, precise);
    flow_result eigen = run_flow(a, same, pts, precise, LKFLOW_GET_MIN_EIGENVALS);
    for (size_t i = 0; i < pts.size(); ++i) {
        ASSERT_EQ(residual.status[i], 1);
        // The flag changes only what error reports, never where a point ends.
        EXPECT_EQ(residual.found[i], eigen.found[i]);
        EXPECT_LT(residual.error[i], 1.0f) << pts[i];
        EXPECT_GT(eigen.error[i], 1.0f) << pts[i];
    }

    // Without a status array the call still runs; with no point it writes nothing.
    std::vector<cv::Point2f> found(pts.size());
    myCalcOpticalFlowPyrLK(&a, &same, pts.data(), found.data(), (int)pts.size(), cv::Size(16, 16), 3, 0, 0,
                           precise, 0);
    EXPECT_EQ(found, residual.found);
    cv::Point2f untouched(-5, -5);
    char status = 9;
    myCalcOpticalFlowPyrLK(&a, &same, pts.data(), &untouched, 0, cv::Size(16, 16), 3, &status, 0, precise, 0);
    EXPECT_EQ(untouched, cv::Point2f(-5, -5));
    EXPECT_EQ(status, 9);
}

TEST(myCalcOpticalFlowPyrLK, runs_on_openmp_worker_threads)
{
    const cv::Mat base = quarter_view(0, 0);
    PyrImage a(base, 4, true), b(quarter_view(3, -5), 4, true);
    const std::vector<cv::Point2f> pts = corners(base, 20, 60);
    const flow_result serial = run_flow(a, b, pts, tracker_criteria);

    const int threads = 4;
    std::vector<flow_result> results(threads);
    // One int per thread, as neighbouring elements of a vector<bool> share a byte and could not be
    // written from several threads at once.
    std::vector<int> ran(threads, 0);
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        results[t] = run_flow(a, b, pts, tracker_criteria);
        ran[t] = 1;
    }
    for (int t = 0; t < threads; ++t) {
        if (!ran[t])
            continue;
        EXPECT_EQ(results[t].found, serial.found) << "thread " << t;
        EXPECT_EQ(results[t].status, serial.status) << "thread " << t;
    }
    // Thread 3 exists only in a full team of four, so a smaller team fails here instead of passing
    // with fewer comparisons.
    EXPECT_EQ(ran[threads - 1], 1);
}

TEST(myCalcOpticalFlowPyrLK, points_shared_among_a_frame_calls_threads_end_where_they_end_alone)
{
    const cv::Mat base = quarter_view(0, 0);
    PyrImage a(base, 4, true), b(quarter_view(3, -5), 4, true);
    const std::vector<cv::Point2f> pts = corners(base, 4, 200);  // near the border too
    const flow_result serial = run_flow(a, b, pts, tracker_criteria);
    flow_result shared;
    {
        morvane::frame_team::call call(4, 1);
        morvane::frame_team::stage stage(call, 0);
        // Without a team on this thread the comparison could not show that sharing the points
        // leaves the results alone.
        ASSERT_NE(morvane::frame_team::for_this_thread(), nullptr);
        shared = run_flow(a, b, pts, tracker_criteria);
    }
    EXPECT_EQ(shared.found, serial.found);
    EXPECT_EQ(shared.status, serial.status);
    EXPECT_EQ(shared.error, serial.error);
}

TEST(myCalcOpticalFlowPyrLK, wider_kernels_give_the_baseline_bits)
{
    const cv::Mat base = quarter_view(0, 0);
    PyrImage a(base, 4, true), b(quarter_view(5, -3), 4, true);
    const std::vector<cv::Point2f> pts = corners(base, 2, 300);  // windows clipped at the border too
    // The switch must be back to false before the second run, or both would take the baseline path
    // and the comparison would prove nothing.
    morvane::simd::force_baseline(true);
    const flow_result baseline = run_flow(a, b, pts, precise);
    morvane::simd::force_baseline(false);
    const flow_result wide = run_flow(a, b, pts, precise);
    // Compared without tolerance: a kernel that adds in another order or rounds once less may
    // differ in the last bits and fail.
    EXPECT_EQ(wide.found, baseline.found);
    EXPECT_EQ(wide.status, baseline.status);
    EXPECT_EQ(wide.error, baseline.error);
}

TEST(myCalcOpticalFlowPyrLKDeathTest, refuses_pyramids_deeper_than_their_image)
{
    // This style runs the child as a fresh process instead of continuing from a bare fork, which
    // matters once earlier tests have started OpenMP threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cv::Point2f p(2, 2), q;
    char status;
    // A side of 16 is down to one pixel after four halvings, long before 12 levels; the call must
    // still return, with the point of this uniform image lost.
    PyrImage small(cv::Mat(16, 16, CV_8UC1, cv::Scalar(1)), 12, true);
    myCalcOpticalFlowPyrLK(&small, &small, &p, &q, 1, cv::Size(16, 16), 12, &status, 0, precise, 0);
    EXPECT_EQ(status, 0);

    PyrImage tiny(cv::Mat(4, 4, CV_8UC1, cv::Scalar(1)), 3, true);
    // The pattern quotes the condition's text with its stars escaped, so rewording that assertion
    // means changing it here too; its line may move freely.
    EXPECT_DEATH(myCalcOpticalFlowPyrLK(&tiny, &tiny, &p, &q, 1, cv::Size(16, 16), 3, &status, 0, precise, 0),
                 "morvane/mylkpyramid.cpp:[0-9]+: Assertion `pyrBytes <= imgSize.width \\* imgSize.height \\* "
                 "elem_size \\* 4 / 3' failed");
}

}
