#include "crawler/adaptive_threshold.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace {

const int min_pixels = 11;

bool fits_output(const cv::Mat& keypoints)
{
    return (keypoints.type() == CV_32FC1 || keypoints.type() == CV_64FC1) && keypoints.cols >= 2;
}

// Labels that start a component are never 8-neighbours of each other, so an
// interior of w x h pixels starts at most ceil(w/2) ceil(h/2) of them.
size_t most_labels(int width, int height)
{
    return size_t((width - 1) / 2) * size_t((height - 1) / 2);
}

// The root of a label; halving the path keeps every label pointing lower.
int root(std::vector<int>& table, int l)
{
    while (table[l] != l) {
        table[l] = table[table[l]];
        l = table[l];
    }
    return l;
}

// Joins the components of two labels under the smaller root, and returns it.
int merge(std::vector<int>& table, int a, int b)
{
    a = root(table, a);
    b = root(table, b);
    if (a > b)
        std::swap(a, b);
    table[b] = a;
    return a;
}

}

bool ExtractKptArea(const cv::Mat& image, cv::Mat& mask)
{
    if (image.empty() || image.type() != CV_8UC1)
        return false;
    if (mask.empty())
        mask.create(image.size(), CV_8UC1);
    if (mask.size() != image.size() || mask.type() != CV_8UC1)
        return false;
    cv::GaussianBlur(image, mask, cv::Size(3, 3), 0, 0, cv::BORDER_REPLICATE);
    cv::adaptiveThreshold(mask, mask, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, 9, 5);
    cv::dilate(mask, mask, cv::Mat());
    return true;
}

int Labeling(const cv::Mat& mask, cv::Mat& labels, std::vector<int>* table_in)
{
    if (mask.empty() || mask.type() != CV_8UC1)
        return 1;
    const int W = mask.cols, H = mask.rows;
    labels.create(H, W, CV_32SC1);
    labels.row(0).setTo(0);
    labels.row(H - 1).setTo(0);
    labels.col(0).setTo(0);
    labels.col(W - 1).setTo(0);
    if (W < 3 || H < 3)
        return 1;

    std::vector<int> local;
    std::vector<int>& table = table_in ? *table_in : local;
    table.resize(most_labels(W, H) + 1);
    table[0] = 0;
    int next = 1;
    for (int y = 1; y < H - 1; ++y) {
        const uchar* m = mask.ptr<uchar>(y);
        const int* up = labels.ptr<int>(y - 1);
        int* row = labels.ptr<int>(y);
        for (int x = 1; x < W - 1; ++x) {
            if (!m[x]) {
                row[x] = 0;
                continue;
            }
            // Of the four neighbours seen already, the upper one touches the
            // other three, and the left one the upper-left: those are in one
            // component already, and only the upper-right may join another.
            int l;
            if (up[x])
                l = up[x];
            else if (row[x - 1])
                l = up[x + 1] ? merge(table, row[x - 1], up[x + 1]) : row[x - 1];
            else if (up[x - 1])
                l = up[x + 1] ? merge(table, up[x - 1], up[x + 1]) : up[x - 1];
            else if (up[x + 1])
                l = up[x + 1];
            else if (size_t(next) < table.size()) {
                table[next] = next;
                l = next++;
            } else {
                // A full table leaves the pixel unlabelled, never written past.
                l = 0;
            }
            row[x] = l;
        }
    }

    // Roots in order of their first pixel get 1, 2, ...; every other label
    // takes the number of the lower label it points to, already resolved.
    int count = 0;
    for (int l = 1; l < next; ++l)
        table[l] = table[l] == l ? ++count : table[table[l]];
    for (int y = 1; y < H - 1; ++y) {
        int* row = labels.ptr<int>(y);
        for (int x = 1; x < W - 1; ++x)
            row[x] = table[row[x]];
    }
    return count + 1;
}

int ExtractKpt(const cv::Mat& labels, int label_count, cv::Mat& keypoints, std::vector<pt>* sums_in)
{
    if (!fits_output(keypoints) || labels.type() != CV_32SC1 || label_count < 1)
        return 0;
    std::vector<pt> local;
    std::vector<pt>& sums = sums_in ? *sums_in : local;
    sums.assign(size_t(label_count) + 1, pt());
    for (int y = 1; y < labels.rows - 1; ++y) {
        const int* row = labels.ptr<int>(y);
        for (int x = 1; x < labels.cols - 1; ++x) {
            const int l = row[x];
            if (l > 0 && size_t(l) < sums.size()) {
                pt& s = sums[l];
                s.sum_x += float(x);
                s.sum_y += float(y);
                s.count += 1;
            }
        }
    }
    int written = 0;
    const bool doubles = keypoints.type() == CV_64FC1;
    for (size_t l = 1; l < sums.size() && written < keypoints.rows; ++l) {
        const pt& s = sums[l];
        if (s.count < min_pixels)
            continue;
        const float x = s.sum_x / float(s.count), y = s.sum_y / float(s.count);
        if (doubles) {
            keypoints.at<double>(written, 0) = x;
            keypoints.at<double>(written, 1) = y;
        } else {
            keypoints.at<float>(written, 0) = x;
            keypoints.at<float>(written, 1) = y;
        }
        ++written;
    }
    return written;
}

int detectAdaptiveTresholdKeypoints(const cv::Mat& image, cv::Mat& keypoints, adaptive_threshold_scratch& scratch)
{
    if (!fits_output(keypoints) || image.empty() || image.type() != CV_8UC1)
        return 0;
    scratch.mask.create(image.size(), CV_8UC1);
    ExtractKptArea(image, scratch.mask);
    const int count = Labeling(scratch.mask, scratch.labels, &scratch.table);
    return ExtractKpt(scratch.labels, count, keypoints, &scratch.sums);
}

int detectAdaptiveTresholdKeypoints(const cv::Mat& image, cv::Mat& keypoints)
{
    adaptive_threshold_scratch scratch;
    return detectAdaptiveTresholdKeypoints(image, keypoints, scratch);
}
