/*
 * Finds extremal regions with OpenCV's MSER and fits an ellipse to each by principal component
 * analysis. mser fills regions and drops those the mask cuts; the caller then passes them one by
 * one to getRegion. Fits share coords, mean and pca, so one detector cannot run two at once.
 */
#include "crawler/mser_detector.h"

#include <algorithm>
#include <cmath>

namespace {

// The float values are those the extractor's parameters held as floats.
const int delta = 5;
const int min_area = 3;
const int max_area = 300;
const double max_variation = 0.15f;
const double min_diversity = 0.7f;
const int max_evolution = 200;
const double area_threshold = 1.01;
const double min_margin = 0.003;
const int edge_blur_size = 5;

// An axis of a variance, which rounding can leave slightly negative.
float axis_length(float variance)
{
    // A variance of 4 gives 1.5 * 2 = 3; without the clamp a negative one would give NaN.
    return 1.5f * std::sqrt(std::max(variance, 0.0f));
}

}

MSERDetector::MSERDetector()
    : params(cv::MSER::create(delta, min_area, max_area, max_variation, min_diversity, max_evolution,
                              area_threshold, min_margin, edge_blur_size)),
      mean(1, 2, 0.0f)
{
}

int MSERDetector::mser(const cv::Mat& image, const cv::Mat& mask)
{
    // Cleared before the checks, so rejected input leaves size() at 0.
    regions.clear();
    if (image.empty() || (image.type() != CV_8UC1 && image.type() != CV_8UC3))
        return 0;
    const bool masked = !mask.empty();
    if (masked && (mask.size() != image.size() || mask.type() != CV_8UC1))
        return 0;
    params->detectRegions(image, regions, boxes);
    if (masked) {
        auto outside = [&](const std::vector<cv::Point>& r) {
            return std::any_of(r.begin(), r.end(), [&](const cv::Point& p) { return mask.at<uchar>(p) == 0; });
        };
        regions.erase(std::remove_if(regions.begin(), regions.end(), outside), regions.end());
    }
    return size();
}

void MSERDetector::getRegion(const std::vector<cv::Point>& points, MSERegion& region)
{
    const int n = int(points.size());
    region = MSERegion();
    if (n == 0)
        return;
    // Only grows; data below is a view of its first n rows.
    if (coords.rows < n)
        coords.create(n, 2);
    cv::Mat_<float> data = coords.rowRange(0, n);
    // Every region starts from a zero sum.
    mean = 0.0f;
    for (int i = 0; i < n; ++i) {
        data(i, 0) = float(points[i].x);
        data(i, 1) = float(points[i].y);
        mean(0, 0) += data(i, 0);
        mean(0, 1) += data(i, 1);
    }
    mean *= 1.0 / n;
    region.center = cv::Point2f(mean(0, 0), mean(0, 1));
    // A single point has no spread: its axes stay zero.
    if (n < 2)
        return;

    // Eigenvalues come in descending order, so axis1 is the longer: (0,0) and (4,0) have variance
    // 4 along x, hence lengths 3 and 0.
    pca(data, mean, cv::PCA::DATA_AS_ROW, 2);
    const cv::Mat_<float> values = pca.eigenvalues, vectors = pca.eigenvectors;
    cv::Point2f axis[2];
    for (int i = 0; i < 2 && i < vectors.rows; ++i)
        axis[i] = cv::Point2f(vectors(i, 0), vectors(i, 1)) * axis_length(values(i));
    region.axis1 = axis[0];
    region.axis2 = axis[1];
    // An eigenvector's sign is arbitrary, so axis2 is flipped where needed to keep the cross
    // product non-negative: (3,0) with (0,-1) gives -3, and axis2 becomes (0,1).
    if (region.axis1.x * region.axis2.y - region.axis2.x * region.axis1.y < 0)
        region.axis2 = -region.axis2;
}
