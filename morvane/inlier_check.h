#ifndef MORVANE_INLIER_CHECK_H
#define MORVANE_INLIER_CHECK_H

// What turns a fitted model into a find: inliers counted one to one, and a
// homography that a rigid planar object seen by a camera can have.

#include "morvane/correspondence.h"

#include <cstdint>
#include <utility>
#include <vector>

// Pairs by cluster id are many to many: one frame keypoint meets every
// stored keypoint of its ids. Counted per pair, a model that maps many stored
// points onto one frame point (or the reverse) collects support from a
// single point. This keeps at most one pair per frame keypoint and per stored
// keypoint: the best-scoring, the smaller error on equal scores.
class one_to_one_pairs {
public:
    // keep[i] marks the candidate pairs; on return only the kept ones stay
    // marked. Returns how many that is. Scratch is reused: no allocation once warm.
    int select(const std::vector<correspondence>& pairs, const float* error, unsigned char* keep);

private:
    std::vector<std::pair<const void*, uint32_t>> by_point;
    std::vector<uint32_t> candidates, frame_rank, model_rank;
    std::vector<unsigned char> frame_used, model_used;
    void rank(const std::vector<correspondence>& pairs, bool frame, std::vector<uint32_t>& out,
              std::vector<unsigned char>& used);
};

// An axis-aligned box of model points.
struct point_box {
    float x0, y0, x1, y1;
    point_box() : x0(1e30f), y0(1e30f), x1(-1e30f), y1(-1e30f) {}
    void add(float u, float v);
    bool empty() const { return x1 < x0 || y1 < y0; }
    float area() const { return empty() ? 0.0f : (x1 - x0) * (y1 - y0); }
};

// Bounds of a plausible model-to-frame homography over the object's extent.
struct homography_bounds {
    float min_area_ratio = 1.0f / 64;  // linear scale change 1/8 ...
    float max_area_ratio = 64.0f;      // ... to 8
    float max_depth_ratio = 4.0f;      // nearest corner at most 4 times nearer than the farthest
    float min_inlier_cover = 1.0f / 16;  // inliers' box over the extent's area
    // How far off the extent's corners may be placed (see corner_deviation), in pixels.
    float max_corner_deviation = 5.0f;
    float min_point_error = 0.5f;  // what keypoints are trusted to, in pixels per coordinate
};

// The extent maps to a finite, convex quadrilateral of the same orientation
// in front of the camera, its area and depth change within the bounds, and
// the inliers are not all in one small patch of it.
bool plausible_homography(const float H[3][3], const point_box& extent, const point_box& inliers,
                          const homography_bounds& b = homography_bounds());

// The standard deviation (pixels, the worst of the extent's four corners) of
// where H places the corners when it is fitted to the n point pairs given
// (model and frame, two floats each): from where the points lie and how well
// they agree with H, their error per coordinate taken as at least min_error.
// Near the points H is as good as they are; few points bunched in one part
// of the object leave its far corners loose. Infinite when they fix no
// homography.
float corner_deviation(const float H[3][3], const point_box& extent, const float* model, const float* frame, int n,
                       float min_error);

#endif
