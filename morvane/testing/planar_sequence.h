#ifndef MORVANE_TESTING_PLANAR_SEQUENCE_H
#define MORVANE_TESTING_PLANAR_SEQUENCE_H

// A real planar texture moving under known homographies, for the tests and
// benchmarks of the object tracker: a sample image, cut to 4:3 and shrunk,
// rotates, shrinks to 0.6, tilts and drifts over a grey background with a
// little noise.

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace morvane_test {

struct planar_sequence {
    enum { width = 320, height = 240, texture_width = 240, texture_height = 180 };

    cv::Mat texture;
    std::vector<cv::Matx33d> truth;  // texture to frame
    std::vector<cv::Mat> frames;

    // n frames of the sample image `name`; none when it is missing.
    planar_sequence(const char* name, int n, uint64_t seed);

    // The texture's corners in frame t.
    std::vector<cv::Point2f> corners(int t) const;
};

}

#endif
