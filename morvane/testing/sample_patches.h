#ifndef MORVANE_TESTING_SAMPLE_PATCHES_H
#define MORVANE_TESTING_SAMPLE_PATCHES_H

// Patch centres on real images for the descriptor's tests and benchmarks:
// the strongest FAST corners far enough from the border to cut a 17x17 patch.

#include <opencv2/core.hpp>
#include <opencv2/core/types.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace morvane_test {

std::vector<cv::KeyPoint> sample_patch_centres(const cv::Mat& grey, size_t max_n);

// A view of the 17x17 pixels around a centre: no copy.
inline cv::Mat patch_at(const cv::Mat& grey, const cv::KeyPoint& k)
{
    return grey(cv::Rect((int)k.pt.x - 8, (int)k.pt.y - 8, 17, 17));
}

// Appends the descriptors of up to per_image patches of each image to f,
// each patch described at the given sub-pixel shifts; returns the number of
// records written.
size_t write_sample_descriptors(FILE* f, const std::string& folder, const std::vector<std::string>& images,
                                size_t per_image, const std::vector<cv::Point2f>& shifts = {{0, 0}});

}

#endif
