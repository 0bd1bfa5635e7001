#ifndef CRAWLER_ADAPTIVE_THRESHOLD_H
#define CRAWLER_ADAPTIVE_THRESHOLD_H

// Dark blobs of a grey image as keypoints: pixels darker than their
// neighbourhood, grown by one pixel, grouped into 8-connected components,
// and the centroid of every component of more than 10 pixels.

#include <opencv2/core.hpp>

#include <vector>

// Sums of the positions of one component.
struct pt {
    float sum_x, sum_y;
    int count;
    pt() : sum_x(0), sum_y(0), count(0) {}
};

// What the detector allocates; a caller that detects again and again keeps it
// so that calls on images of one size allocate nothing more.
struct adaptive_threshold_scratch {
    cv::Mat mask;
    cv::Mat labels;
    std::vector<int> table;
    std::vector<pt> sums;
};

// Writes the centroids of the dark blobs of an 8-bit grey image into the rows
// of keypoints (CV_32FC1 or CV_64FC1, at least 2 columns: x, y), blobs in the
// order of their first pixel, row by row; returns the number of rows written.
// Blobs beyond the matrix's rows are dropped. Nothing is written, and 0 is
// returned, for another image type or an output matrix of another shape.
int detectAdaptiveTresholdKeypoints(const cv::Mat& image, cv::Mat& keypoints);
int detectAdaptiveTresholdKeypoints(const cv::Mat& image, cv::Mat& keypoints, adaptive_threshold_scratch& scratch);

// The two-valued blob mask (255 on blobs) of an 8-bit grey image. An empty
// mask is allocated; false, with the mask untouched, for another image type
// or a mask that is not 8-bit and one channel of the image's size.
bool ExtractKptArea(const cv::Mat& image, cv::Mat& mask);

// Labels the 8-connected components of the mask's non-zero pixels into labels
// (CV_32SC1 of the mask's size, 0 the background), numbered from 1 in the
// order of their first pixel; pixels of the outermost rows and columns never
// belong to one. Returns the number of components plus 1. The equivalence
// table (kept by the caller when given) holds every label an image of this
// size can need.
int Labeling(const cv::Mat& mask, cv::Mat& labels, std::vector<int>* table = nullptr);

// Writes the centroids of the labelled components of more than 10 pixels into
// the rows of keypoints, as detectAdaptiveTresholdKeypoints does; label_count
// is what Labeling returned.
int ExtractKpt(const cv::Mat& labels, int label_count, cv::Mat& keypoints, std::vector<pt>* sums = nullptr);

#endif
