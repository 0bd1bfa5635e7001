#ifndef CRAWLER_MSER_DETECTOR_H
#define CRAWLER_MSER_DETECTOR_H

// Maximally stable extremal regions of an image, with parameters tuned for
// small regions (3 to 300 pixels), each reduced to a centre and two principal
// axes: the ellipse at 1.5 standard deviations.

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <vector>

struct MSERegion {
    cv::Point2f center;        // mean position
    cv::Point2f axis1, axis2;  // principal axes, 1.5 standard deviations long
};

class MSERDetector {
public:
    cv::Ptr<cv::MSER> params;  // the extractor, made with the detector's parameters
    // Regions of the last mser call, each its pixel positions.
    std::vector<std::vector<cv::Point>> regions;
    cv::PCA pca;
    cv::Mat_<float> mean;  // 1 x 2: mean position of the region being fitted

    MSERDetector();

    // Detects the regions of an 8-bit grey or colour image, replacing those of
    // the previous call, and returns their number. With a mask (8-bit, one
    // channel, the image's size), only regions lying wholly where it is
    // non-zero are kept. An empty image, another type or a mask of another
    // size or type gives no region.
    int mser(const cv::Mat& image, const cv::Mat& mask = cv::Mat());
    int size() const { return int(regions.size()); }
    // Fits one region given as its pixel positions (an element of regions).
    void getRegion(const std::vector<cv::Point>& points, MSERegion& region);

private:
    std::vector<cv::Rect> boxes;
    cv::Mat_<float> coords;  // point rows, kept across regions
};

#endif
