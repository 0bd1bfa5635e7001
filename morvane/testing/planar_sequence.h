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

// A pinhole camera of that focal length (in pixels), centred on a frame of
// frame_size, looking at the plane of a texture of texture_size: the
// texture centred, turned in its plane by turn degrees, tilted about its
// horizontal axis by tilt degrees and scale times as large as seen head-on.
// Maps texture pixels to frame pixels.
cv::Matx33d camera_view(cv::Size texture_size, cv::Size frame_size, double focal, double turn, double tilt,
                        double scale);

// The texture placed in a grey frame by H (texture to frame).
cv::Mat render_over_grey(const cv::Mat& texture, const cv::Matx33d& H, cv::Size frame_size);

// Light camera noise (sigma 2) drawn from rng over a copy of the image.
cv::Mat with_noise(const cv::Mat& image, cv::RNG& rng);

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
