#ifndef MORVANE_SAMPLE_PATCHES_H
#define MORVANE_SAMPLE_PATCHES_H

// Patch centres on real images for the descriptor's tests and benchmarks:
// the strongest FAST corners far enough from the border to cut a 17x17 patch.

#include <opencv2/features2d.hpp>

#include <algorithm>
#include <vector>

namespace morvane {

inline std::vector<cv::KeyPoint> sample_patch_centres(const cv::Mat& grey, size_t max_n)
{
    std::vector<cv::KeyPoint> all;
    cv::FAST(grey, all, 20, true);
    std::vector<cv::KeyPoint> kept;
    for (const cv::KeyPoint& k : all) {
        int x = (int)k.pt.x, y = (int)k.pt.y;
        if (x >= 8 && y >= 8 && x + 8 < grey.cols && y + 8 < grey.rows)
            kept.push_back(k);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    if (kept.size() > max_n)
        kept.resize(max_n);
    return kept;
}

// A view of the 17x17 pixels around a centre: no copy.
inline cv::Mat patch_at(const cv::Mat& grey, const cv::KeyPoint& k)
{
    return grey(cv::Rect((int)k.pt.x - 8, (int)k.pt.y - 8, 17, 17));
}

}

#endif
