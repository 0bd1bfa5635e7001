// RANSAC homography: ransac_h4 (four hypotheses per pass) against
// cv::findHomography(..., cv::RANSAC) on the same real correspondences: ORB
// matches between graf1.png and graf3.png, about 40% of them wrong by the
// ground-truth homography H1to3p.xml. Same threshold and the same number of
// hypotheses (one ransac_h4 iteration tests four).
//
// Counters, averaged over 200 untimed calls after the timed ones:
//   inliers  correspondences within the threshold of the returned H, counted by
//            the same test for both
//   gt_err   mean distance (pixels) between the returned H and the ground truth
//            over the correctly matched points
//   failed   share of calls that returned no homography
#include "morvane/homography4.h"
#include "morvane/testing/sample_data.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct correspondences {
    std::vector<cv::Point2f> src, dst;
    std::vector<cv::Point2f> true_src;  // source points whose match is right
    cv::Matx33d truth;
};

cv::Mat read_grey(const std::string& name)
{
    cv::Mat img = cv::imread(name, cv::IMREAD_GRAYSCALE);
    if (img.empty()) {
        std::fprintf(stderr, "%s: cannot read image\n", name.c_str());
        std::exit(1);
    }
    return img;
}

cv::Point2f apply(const cv::Matx33d& H, cv::Point2f p)
{
    cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1);
    return cv::Point2f(float(q[0] / q[2]), float(q[1] / q[2]));
}

// The 450 best cross-checked ORB matches: about 41% of them are more than
// 3 pixels off the ground truth.
correspondences load()
{
    const std::string dir = morvane_test::sample_folder() + "/";
    cv::Mat a = read_grey(dir + "graf1.png");
    cv::Mat b = read_grey(dir + "graf3.png");
    correspondences c;
    cv::FileStorage fs(dir + "H1to3p.xml", cv::FileStorage::READ);
    cv::Mat truth;
    if (fs.isOpened())
        fs["H13"] >> truth;
    if (truth.rows != 3 || truth.cols != 3 || truth.type() != CV_64F) {
        std::fprintf(stderr, "%sH1to3p.xml: no 3x3 homography H13\n", dir.c_str());
        std::exit(1);
    }
    c.truth = cv::Matx33d(truth);

    cv::Ptr<cv::ORB> orb = cv::ORB::create(2000);
    std::vector<cv::KeyPoint> ka, kb;
    cv::Mat da, db;
    orb->detectAndCompute(a, cv::noArray(), ka, da);
    orb->detectAndCompute(b, cv::noArray(), kb, db);
    std::vector<cv::DMatch> matches;
    cv::BFMatcher(cv::NORM_HAMMING, true).match(da, db, matches);
    std::sort(matches.begin(), matches.end());
    matches.resize(std::min<size_t>(matches.size(), 450));

    for (const cv::DMatch& m : matches) {
        cv::Point2f p = ka[m.queryIdx].pt;
        cv::Point2f q = kb[m.trainIdx].pt;
        c.src.push_back(p);
        c.dst.push_back(q);
        if (cv::norm(apply(c.truth, p) - q) < 3.0)
            c.true_src.push_back(p);
    }
    return c;
}

const correspondences& graf()
{
    static const correspondences c = load();
    return c;
}

int count_inliers(const correspondences& c, const float H[3][3], float threshold)
{
    int n = 0;
    for (size_t i = 0; i < c.src.size(); ++i) {
        float p[2] = {c.src[i].x, c.src[i].y};
        float q[2];
        homography_transform(p, H, q);
        float dx = q[0] - c.dst[i].x;
        float dy = q[1] - c.dst[i].y;
        n += threshold * threshold > dx * dx + dy * dy;
    }
    return n;
}

double truth_error(const correspondences& c, const float H[3][3])
{
    cv::Matx33d h;
    for (int i = 0; i < 9; ++i)
        h.val[i] = H[i / 3][i % 3];
    double sum = 0;
    for (const cv::Point2f& p : c.true_src) {
        double d = cv::norm(apply(h, p) - apply(c.truth, p));
        sum += std::isfinite(d) ? d : 1e6;
    }
    return sum / double(c.true_src.size());
}

bool from_cv(const cv::Mat& h, float H[3][3])
{
    if (h.rows != 3 || h.cols != 3)
        return false;
    for (int i = 0; i < 9; ++i)
        H[i / 3][i % 3] = float(h.at<double>(i / 3, i % 3));
    return true;
}

// Times fit(H) alone, then measures its results over further untimed calls
// (each call continues the random sequence, so results vary from call to call).
template <class Fit>
void run(benchmark::State& state, const correspondences& c, float threshold, Fit fit)
{
    for (auto _ : state) {
        float H[3][3];
        benchmark::DoNotOptimize(fit(H));
        benchmark::ClobberMemory();
    }

    const int calls = 200;
    double inliers = 0, gt_err = 0;
    int failed = 0;
    for (int i = 0; i < calls; ++i) {
        float H[3][3];
        if (!fit(H)) {
            ++failed;
            continue;
        }
        inliers += count_inliers(c, H, threshold);
        gt_err += truth_error(c, H);
    }
    int good = std::max(1, calls - failed);
    state.counters["inliers"] = inliers / good;
    state.counters["gt_err"] = gt_err / good;
    state.counters["failed"] = double(failed) / calls;
    state.counters["n"] = double(c.src.size());
    state.counters["true_in"] = double(c.true_src.size());
}

// stop_support 0 means: never stop early, search every iteration.
void BM_ransac_h4(benchmark::State& state, int max_iter, float threshold, int stop_support)
{
    const correspondences& c = graf();
    int n = int(c.src.size());
    if (stop_support == 0)
        stop_support = n + 1;
    std::vector<char> mask(n);
    run(state, c, threshold, [&](float H[3][3]) {
        return ransac_h4(&c.src[0].x, 8, &c.dst[0].x, 8, n, max_iter, threshold, stop_support, H,
                         mask.data(), nullptr, nullptr) >= 4;
    });
}

// The library's least-squares fit in place of an OpenCV method.
const int library_fit = -1;

// ransac_h4 then a refit on its inliers, as the object verification does
// (least squares when tracking, LMedS when detecting): cv::findHomography
// with refit_method, or fit_homography.
void BM_ransac_h4_refit(benchmark::State& state, int max_iter, float threshold, int stop_support,
                        int refit_method)
{
    const correspondences& c = graf();
    int n = int(c.src.size());
    if (stop_support == 0)
        stop_support = n + 1;
    std::vector<cv::Point2f> s_in(n), d_in(n);
    run(state, c, threshold, [&](float H[3][3]) {
        int support = ransac_h4(&c.src[0].x, 8, &c.dst[0].x, 8, n, max_iter, threshold,
                                stop_support, H, nullptr, &s_in[0].x, &d_in[0].x);
        if (support < 4)
            return false;
        if (refit_method == library_fit)
            return fit_homography(&s_in[0].x, 8, &d_in[0].x, 8, support, H);
        cv::Mat h = cv::findHomography(cv::Mat(s_in).rowRange(0, support),
                                       cv::Mat(d_in).rowRange(0, support), refit_method);
        return from_cv(h, H);
    });
}

// ransac_h4 and fit_homography, then the inliers chosen again by the fitted homography, over all
// pairs at the same threshold, and fitted once more: what one more step costs
// and brings, for the callers to weigh.
void BM_ransac_h4_fit_again(benchmark::State& state, int max_iter, float threshold, int stop_support)
{
    const correspondences& c = graf();
    int n = int(c.src.size());
    std::vector<cv::Point2f> s_in(n), d_in(n);
    run(state, c, threshold, [&](float H[3][3]) {
        int support = ransac_h4(&c.src[0].x, 8, &c.dst[0].x, 8, n, max_iter, threshold, stop_support, H, nullptr,
                                &s_in[0].x, &d_in[0].x);
        if (support < 4 || !fit_homography(&s_in[0].x, 8, &d_in[0].x, 8, support, H))
            return false;
        int k = 0;
        for (int i = 0; i < n; ++i) {
            float p[2] = {c.src[i].x, c.src[i].y}, q[2];
            homography_transform(p, H, q);
            float dx = q[0] - c.dst[i].x, dy = q[1] - c.dst[i].y;
            if (threshold * threshold > dx * dx + dy * dy) {
                s_in[k] = c.src[i];
                d_in[k++] = c.dst[i];
            }
        }
        return fit_homography(&s_in[0].x, 8, &d_in[0].x, 8, k, H);
    });
}

// The refit alone, on one fixed set of RANSAC inliers: fit_homography against
// cv::findHomography's least squares (method 0: a direct fit refined by
// Levenberg-Marquardt). rms: root mean square transfer distance (pixels)
// over those inliers, the error both minimise.
void BM_refit(benchmark::State& state, bool ours)
{
    const correspondences& c = graf();
    int n = int(c.src.size());
    static std::vector<cv::Point2f> s_in, d_in;
    if (s_in.empty()) {
        s_in.resize(n);
        d_in.resize(n);
        float H[3][3];
        int support = ransac_h4(&c.src[0].x, 8, &c.dst[0].x, 8, n, 100, 3.5f, n + 1, H, nullptr, &s_in[0].x,
                                &d_in[0].x);
        s_in.resize(support);
        d_in.resize(support);
    }
    auto fit = [&](float H[3][3]) {
        if (ours)
            return fit_homography(&s_in[0].x, 8, &d_in[0].x, 8, int(s_in.size()), H);
        return from_cv(cv::findHomography(s_in, d_in, 0), H);
    };
    float H[3][3];
    for (auto _ : state) {
        benchmark::DoNotOptimize(fit(H));
        benchmark::ClobberMemory();
    }
    double e = 0;
    if (fit(H))
        for (size_t i = 0; i < s_in.size(); ++i) {
            float p[2] = {s_in[i].x, s_in[i].y}, q[2];
            homography_transform(p, H, q);
            e += (q[0] - d_in[i].x) * (q[0] - d_in[i].x) + (q[1] - d_in[i].y) * (q[1] - d_in[i].y);
        }
    state.counters["rms"] = std::sqrt(e / double(s_in.size()));
    state.counters["gt_err"] = truth_error(c, H);
    state.counters["n"] = double(s_in.size());
}

void BM_cv_findHomography(benchmark::State& state, int max_iters, float threshold,
                          double confidence)
{
    const correspondences& c = graf();
    cv::Mat mask;
    run(state, c, threshold, [&](float H[3][3]) {
        cv::Mat h = cv::findHomography(c.src, c.dst, cv::RANSAC, threshold, mask, max_iters,
                                       confidence);
        return from_cv(h, H);
    });
}

// Equal budgets: OpenCV may test up to four times our iterations, and stops
// by itself once confident (0.995); ransac_h4 searches to the end. The refit
// rows add a least-squares fit on the inliers after ransac_h4 (OpenCV refines
// its own result the same way): _lsq with cv::findHomography's, _fit with
// the library's fit_homography.
BENCHMARK_CAPTURE(BM_ransac_h4, budget100_3_5px, 25, 3.5f, 0);
BENCHMARK_CAPTURE(BM_ransac_h4_refit, budget100_3_5px_lsq, 25, 3.5f, 0, 0);
BENCHMARK_CAPTURE(BM_ransac_h4_refit, budget100_3_5px_fit, 25, 3.5f, 0, library_fit);
BENCHMARK_CAPTURE(BM_ransac_h4_fit_again, budget100_3_5px_fit_again, 25, 3.5f, 451);
BENCHMARK_CAPTURE(BM_cv_findHomography, budget100_3_5px, 100, 3.5f, 0.995);
BENCHMARK_CAPTURE(BM_ransac_h4, budget400_3_5px, 100, 3.5f, 0);
BENCHMARK_CAPTURE(BM_ransac_h4_refit, budget400_3_5px_lsq, 100, 3.5f, 0, 0);
BENCHMARK_CAPTURE(BM_ransac_h4_refit, budget400_3_5px_fit, 100, 3.5f, 0, library_fit);
BENCHMARK_CAPTURE(BM_cv_findHomography, budget400_3_5px, 400, 3.5f, 0.995);
BENCHMARK_CAPTURE(BM_ransac_h4, budget100_6px, 25, 6.0f, 0);
BENCHMARK_CAPTURE(BM_ransac_h4_refit, budget100_6px_lsq, 25, 6.0f, 0, 0);
BENCHMARK_CAPTURE(BM_ransac_h4_refit, budget100_6px_fit, 25, 6.0f, 0, library_fit);
BENCHMARK_CAPTURE(BM_cv_findHomography, budget100_6px, 100, 6.0f, 0.995);
BENCHMARK_CAPTURE(BM_refit, ours_fit_homography, true);
BENCHMARK_CAPTURE(BM_refit, cv_findHomography_lsq, false);
BENCHMARK_CAPTURE(BM_ransac_h4, budget4000_6px, 1000, 6.0f, 0);
BENCHMARK_CAPTURE(BM_cv_findHomography, budget4000_6px, 4000, 6.0f, 0.995);

// The object verification's own settings, which stop at a fixed support:
// tracking (100 iterations, 3.5 px, stop at 100, then least squares) and
// detection (1000 iterations, 6 px, stop at 50, then LMedS).
BENCHMARK_CAPTURE(BM_ransac_h4, verify_track_stop100, 100, 3.5f, 100);
BENCHMARK_CAPTURE(BM_ransac_h4_refit, verify_track_stop100_lsq, 100, 3.5f, 100, 0);
BENCHMARK_CAPTURE(BM_ransac_h4_refit, verify_track_stop100_fit, 100, 3.5f, 100, library_fit);
BENCHMARK_CAPTURE(BM_ransac_h4_fit_again, verify_track_stop100_fit_again, 100, 3.5f, 100);
BENCHMARK_CAPTURE(BM_ransac_h4, verify_detect_stop50, 1000, 6.0f, 50);
BENCHMARK_CAPTURE(BM_ransac_h4_refit, verify_detect_stop50_lmeds, 1000, 6.0f, 50, cv::LMEDS);

}

BENCHMARK_MAIN();
