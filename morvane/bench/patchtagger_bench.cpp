// Describing the 800 keypoints of a frame: the patch descriptor against
// cv::ORB::compute on the same keypoints of the same image. The descriptor
// twice: whole, with its zone histograms, and in the form a keypoint keeps
// (what the tracker computes), which leaves the zone histograms out.
#include "morvane/patchtagger.h"

#include "morvane/testing/sample_data.h"
#include "morvane/testing/sample_patches.h"
#include "morvane/testing/timing.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <vector>

namespace {

using morvane_test::elapsed_us;
using morvane_test::median;

const size_t n_keypoints = 800;

}

int main()
{
    cv::Mat grey = cv::imread(morvane_test::sample_path("graf1.png"), cv::IMREAD_GRAYSCALE);
    if (grey.empty()) {
        std::fprintf(stderr, "graf1.png: cannot read the sample image\n");
        return 1;
    }
    // ORB drops keypoints closer than 31 pixels to the border: keep only
    // those both can describe.
    std::vector<cv::KeyPoint> kps;
    for (const cv::KeyPoint& k : morvane_test::sample_patch_centres(grey, 100000))
        if (k.pt.x >= 32 && k.pt.y >= 32 && k.pt.x < grey.cols - 32 && k.pt.y < grey.rows - 32 &&
            kps.size() < n_keypoints)
            kps.push_back(k);
    if (kps.size() < n_keypoints) {
        std::fprintf(stderr, "graf1.png: only %zu keypoints\n", kps.size());
        return 1;
    }

    const patch_tagger* t = patch_tagger::singleton();
    std::vector<patch_tagger::descriptor> descs(kps.size());
    size_t valid = 0;
    auto ours = [&] {
        valid = 0;
        for (size_t i = 0; i < kps.size(); ++i) {
            t->cmp_descriptor(morvane_test::patch_at(grey, kps[i]), &descs[i], 0.25f, 0.75f);
            valid += descs[i].total > 0;
        }
    };

    std::vector<patch_tagger::compact_descriptor> kept(kps.size());
    size_t kept_valid = 0;
    auto ours_kept = [&] {
        kept_valid = 0;
        for (size_t i = 0; i < kps.size(); ++i) {
            t->cmp_descriptor(morvane_test::patch_at(grey, kps[i]), &kept[i], 0.25f, 0.75f);
            kept_valid += kept[i].total > 0;
        }
    };

    cv::Ptr<cv::ORB> orb = cv::ORB::create();
    std::vector<cv::KeyPoint> orb_kps;
    cv::Mat orb_desc;
    auto theirs = [&] {
        orb_kps = kps;
        orb->compute(grey, orb_kps, orb_desc);
    };

    // Alternate them, so that all see the same load of the machine. OpenCV
    // may spread ORB's image-wide work over its threads; the descriptor runs
    // on the one thread that detects keypoints.
    const int runs = 101, cv_threads = cv::getNumThreads();
    ours();
    ours_kept();
    theirs();
    std::vector<double> t_ours, t_kept, t_orb, t_orb1;
    for (int i = 0; i < runs; ++i) {
        t_ours.push_back(elapsed_us(ours));
        t_kept.push_back(elapsed_us(ours_kept));
        t_orb.push_back(elapsed_us(theirs));
        cv::setNumThreads(1);
        t_orb1.push_back(elapsed_us(theirs));
        cv::setNumThreads(cv_threads);
    }
    double us_ours = median(t_ours), us_kept = median(t_kept), us_orb = median(t_orb), us_orb1 = median(t_orb1);

    std::printf("Describing %zu real patches of graf1.png (%dx%d), median of %d runs\n", kps.size(), grey.cols,
                grey.rows, runs);
    std::printf("  %-28s %10.1f us per 800 %12.0f descriptors/s  (%zu valid)\n", "patch_tagger::cmp_descriptor",
                us_ours, kps.size() / us_ours * 1e6, valid);
    std::printf("  %-28s %10.1f us per 800 %12.0f descriptors/s  (%zu valid)\n", "  kept form (the tracker's)",
                us_kept, kps.size() / us_kept * 1e6, kept_valid);
    std::printf("  %-28s %10.1f us per 800 %12.0f descriptors/s  (%d described, %d OpenCV threads)\n",
                "cv::ORB::compute", us_orb, kps.size() / us_orb * 1e6, orb_desc.rows, cv_threads);
    std::printf("  %-28s %10.1f us per 800 %12.0f descriptors/s\n", "cv::ORB::compute, 1 thread", us_orb1,
                kps.size() / us_orb1 * 1e6);
    std::printf("  time of ORB / time of patch_tagger: %.2f (%.2f on one thread); kept form %.2f (%.2f)\n",
                us_orb / us_ours, us_orb1 / us_ours, us_orb / us_kept, us_orb1 / us_kept);
    return 0;
}
