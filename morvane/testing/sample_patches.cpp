/*
 * Chooses strong FAST corners and writes the descriptors of the patches around them. The corners
 * pass the border test before they are ranked and cut to max_n, so patch_at can cut 17x17 pixels
 * around each one kept.
 */
#include "morvane/testing/sample_patches.h"

#include "morvane/descfile.h"
#include "morvane/patchtagger.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>

namespace morvane_test {

std::vector<cv::KeyPoint> sample_patch_centres(const cv::Mat& grey, size_t max_n)
{
    std::vector<cv::KeyPoint> all;
    cv::FAST(grey, all, 20, true);
    std::vector<cv::KeyPoint> kept;
    for (const cv::KeyPoint& k : all) {
        int x = (int)k.pt.x, y = (int)k.pt.y;
        // A patch reaches 8 pixels to each side: in an image 100 wide, x may run from 8 to 91.
        if (x >= 8 && y >= 8 && x + 8 < grey.cols && y + 8 < grey.rows)
            kept.push_back(k);
    }
    // Equal responses keep their detection order, so the cut below is repeatable.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    if (kept.size() > max_n)
        kept.resize(max_n);
    return kept;
}

size_t write_sample_descriptors(FILE* f, const std::string& folder, const std::vector<std::string>& images,
                                size_t per_image, const std::vector<cv::Point2f>& shifts)
{
    const patch_tagger* t = patch_tagger::singleton();
    patch_tagger::descriptor d;
    size_t n = 0;
    for (const std::string& name : images) {
        cv::Mat grey = cv::imread(folder + "/" + name, cv::IMREAD_GRAYSCALE);
        // An unreadable image adds no records and does not stop the rest.
        if (grey.empty())
            continue;
        for (const cv::KeyPoint& k : sample_patch_centres(grey, per_image))
            for (const cv::Point2f& s : shifts) {
                t->cmp_descriptor(patch_at(grey, k), &d, s.x, s.y);
                // Descriptors with a zero total are left out of both the file and the count.
                if (d.total > 0 && morvane::write_descriptor(f, d, 0))
                    ++n;
            }
    }
    return n;
}

}
