// The crawler's two further detectors on real images, beside what a user
// would otherwise call in OpenCV.
//
// MSER: regions per second of MSERDetector (detection, the mask pass when one
// is given, and a centre and axes fitted to every region) beside cv::MSER
// alone with the same parameters, which is what the wrapper adds to.
//
// Adaptive threshold: the whole detector beside the same smoothing,
// cv::adaptiveThreshold and dilation followed by
// cv::connectedComponentsWithStats (8-connected) and the centroids of the
// components of more than 10 pixels; then the labelling alone on the same
// mask, Labeling + ExtractKpt against cv::connectedComponentsWithStats.
// OpenCV's components take in the outermost rows and columns, which the
// detector leaves out: a few more keypoints on its side.
//
// Everything runs on one thread, as the detectors do; "_pool" runs OpenCV
// with its thread pool.
#include "crawler/adaptive_threshold.h"
#include "crawler/mser_detector.h"

#include "morvane/testing/sample_data.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <vector>

namespace {

cv::Mat grey(const char* name)
{
    cv::setNumThreads(1);
    cv::Mat im = morvane_test::grey_sample_image(name);
    if (im.empty())
        std::exit(1);
    return im;
}

void report_regions(benchmark::State& state, const cv::Mat& im, long regions)
{
    state.SetItemsProcessed(regions);
    state.counters["regions"] = double(regions) / double(state.iterations());
    state.counters["pixels"] = double(im.total());
}

void BM_cv_MSER(benchmark::State& state, const char* name)
{
    const cv::Mat im = grey(name);
    cv::Ptr<cv::MSER> mser = cv::MSER::create(5, 3, 300, 0.15f, 0.7f, 200, 1.01, 0.003, 5);
    std::vector<std::vector<cv::Point>> regions;
    std::vector<cv::Rect> boxes;
    long n = 0;
    for (auto _ : state) {
        mser->detectRegions(im, regions, boxes);
        n += long(regions.size());
    }
    report_regions(state, im, n);
}

// Detection and the fit of every region; with a mask, a centred disc.
void BM_MSERDetector(benchmark::State& state, const char* name, bool fit, bool masked)
{
    const cv::Mat im = grey(name);
    cv::Mat mask;
    if (masked) {
        mask = cv::Mat(im.size(), CV_8UC1, cv::Scalar(0));
        cv::circle(mask, cv::Point(im.cols / 2, im.rows / 2), im.rows / 3, cv::Scalar(255), cv::FILLED);
    }
    MSERDetector d;
    MSERegion region;
    long n = 0;
    double spread = 0;
    for (auto _ : state) {
        n += d.mser(im, mask);
        if (fit)
            for (const std::vector<cv::Point>& r : d.regions) {
                d.getRegion(r, region);
                spread += region.axis1.x;
            }
    }
    benchmark::DoNotOptimize(spread);
    report_regions(state, im, n);
}

const int max_keypoints = 100000;

void report_keypoints(benchmark::State& state, const cv::Mat& im, int keypoints)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(im.total()));
    state.counters["keypoints"] = keypoints;
}

// Centroids of the components of more than 10 pixels, as the detector writes them.
int write_centroids(const cv::Mat& stats, const cv::Mat& centroids, int n, cv::Mat& keypoints)
{
    int written = 0;
    for (int l = 1; l < n && written < keypoints.rows; ++l)
        if (stats.at<int>(l, cv::CC_STAT_AREA) > 10) {
            keypoints.at<float>(written, 0) = float(centroids.at<double>(l, 0));
            keypoints.at<float>(written, 1) = float(centroids.at<double>(l, 1));
            ++written;
        }
    return written;
}

void BM_detectAdaptiveTresholdKeypoints(benchmark::State& state, const char* name)
{
    const cv::Mat im = grey(name);
    cv::Mat keypoints(max_keypoints, 2, CV_32FC1);
    adaptive_threshold_scratch scratch;
    int n = 0;
    for (auto _ : state)
        n = detectAdaptiveTresholdKeypoints(im, keypoints, scratch);
    report_keypoints(state, im, n);
}

void BM_cv_adaptiveThreshold_components(benchmark::State& state, const char* name, int threads)
{
    const cv::Mat im = grey(name);
    cv::setNumThreads(threads ? threads : cv::getNumberOfCPUs());
    cv::Mat mask, labels, stats, centroids, keypoints(max_keypoints, 2, CV_32FC1);
    int n = 0;
    for (auto _ : state) {
        cv::GaussianBlur(im, mask, cv::Size(3, 3), 0, 0, cv::BORDER_REPLICATE);
        cv::adaptiveThreshold(mask, mask, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 9, 5);
        cv::dilate(mask, mask, cv::Mat());
        int components = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
        n = write_centroids(stats, centroids, components, keypoints);
    }
    cv::setNumThreads(1);
    report_keypoints(state, im, n);
}

void BM_Labeling_ExtractKpt(benchmark::State& state, const char* name)
{
    const cv::Mat im = grey(name);
    cv::Mat mask, labels, keypoints(max_keypoints, 2, CV_32FC1);
    ExtractKptArea(im, mask);
    std::vector<int> table;
    std::vector<pt> sums;
    int n = 0;
    for (auto _ : state)
        n = ExtractKpt(labels, Labeling(mask, labels, &table), keypoints, &sums);
    report_keypoints(state, im, n);
}

void BM_cv_connectedComponentsWithStats(benchmark::State& state, const char* name, int threads)
{
    const cv::Mat im = grey(name);
    cv::Mat mask, labels, stats, centroids, keypoints(max_keypoints, 2, CV_32FC1);
    ExtractKptArea(im, mask);
    cv::setNumThreads(threads ? threads : cv::getNumberOfCPUs());
    int n = 0;
    for (auto _ : state)
        n = write_centroids(stats, centroids, cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S),
                            keypoints);
    cv::setNumThreads(1);
    report_keypoints(state, im, n);
}

}

#define MSER_IMAGE(tag, file)                                               \
    BENCHMARK_CAPTURE(BM_cv_MSER, tag, file);                               \
    BENCHMARK_CAPTURE(BM_MSERDetector, detect_##tag, file, false, false);   \
    BENCHMARK_CAPTURE(BM_MSERDetector, detect_fit_##tag, file, true, false); \
    BENCHMARK_CAPTURE(BM_MSERDetector, masked_fit_##tag, file, true, true)

MSER_IMAGE(home, "home.jpg");
MSER_IMAGE(graf1, "graf1.png");
MSER_IMAGE(box_in_scene, "box_in_scene.png");

#define BLOB_IMAGE(tag, file)                                                       \
    BENCHMARK_CAPTURE(BM_detectAdaptiveTresholdKeypoints, tag, file);               \
    BENCHMARK_CAPTURE(BM_cv_adaptiveThreshold_components, tag, file, 1);            \
    BENCHMARK_CAPTURE(BM_cv_adaptiveThreshold_components, tag##_pool, file, 0);     \
    BENCHMARK_CAPTURE(BM_Labeling_ExtractKpt, tag, file);                           \
    BENCHMARK_CAPTURE(BM_cv_connectedComponentsWithStats, tag, file, 1);            \
    BENCHMARK_CAPTURE(BM_cv_connectedComponentsWithStats, tag##_pool, file, 0)

BLOB_IMAGE(home, "home.jpg");
BLOB_IMAGE(graf1, "graf1.png");
BLOB_IMAGE(sudoku, "sudoku.png");
BLOB_IMAGE(chessboard, "chessboard.png");

BENCHMARK_MAIN();
