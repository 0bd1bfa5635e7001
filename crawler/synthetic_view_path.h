#ifndef CRAWLER_SYNTHETIC_VIEW_PATH_H
#define CRAWLER_SYNTHETIC_VIEW_PATH_H

// A path of synthetic views of one image: random quadrilaterals drawn the way
// the crawler draws its random views, and in-between views rendered by
// blending two neighbouring quadrilaterals of the path.

#include <opencv2/core.hpp>

#include <vector>

// The image's corners as a view shows them, in the order top left, top right,
// bottom right, bottom left.
struct Corners {
    cv::Point2f corner[4];

    // The corners of a w x h image moved inwards by up to (dx, dy), about their
    // centroid scaled and rotated, with the crawler's random draws in its order.
    // They are left about the origin.
    void random_homography(float w, float h, float angle_min, float angle_max, float scale_min, float scale_max,
                           float dx, float dy);
    // this = a (1 - t) + b t, corner by corner.
    void interpolate(const Corners& a, const Corners& b, float t);
    // The bounding box; null pointers are skipped.
    void get_min_max(float* min_x, float* min_y, float* max_x, float* max_y) const;
    // Moves the bounding box to start at (0, 0) and reports its size, rounded
    // up to a multiple of 8; null pointers are skipped.
    void fit_in_image(int* w, int* h);
    // The map from view pixels to the pixels of a w x h image (3x3 CV_32FC1),
    // the identity when the corners are degenerate.
    void get_homography(cv::Mat& H, int w, int h) const;
};

class SyntheticViewPath {
public:
    cv::Mat image;  // a header over the caller's image, which it keeps
    std::vector<Corners> path;

    // n random views of the image; fewer than two leave the path empty.
    void generatePath(int n, float angle_min, float angle_max, float scale_min, float scale_max, float dx,
                      float dy);
    // Moves every view to the origin and reports the size that holds each
    // of them (0 x 0 for an empty path).
    void getDstImSize(int* w, int* h);
    // Renders the view at t in [0, 1] (clamped) into dst, which keeps its size
    // (the one getDstImSize reports): t = 0 is the first view of the path,
    // t = 1 the last. False, with dst untouched, for a path of fewer than two
    // views, an empty image or an empty dst.
    bool genView(float t, cv::Mat& dst) const;
};

#endif
