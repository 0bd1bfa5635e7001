#ifndef MORVANE_FOUND_REGION_H
#define MORVANE_FOUND_REGION_H

// Where in its stored image an object has lately been found: cells of the
// image that its finds' inliers fell in, each worth less with every later
// find that misses it. A view added as an object often holds two planes,
// the object and the scene behind it; once the camera has moved, the finds
// follow the object's plane and the scene's cells fade. A model whose
// inliers lie mostly outside the region follows another plane than the one
// the object's found points lie on (the scene, with the object taken
// away), and is no find of it.

#include "morvane/inlier_check.h"

#include <vector>

class found_region {
public:
    enum { cell = 16 };  // pixels of the stored image on a cell's side
    // Finds before the region is trusted: a young object's finds hold both
    // planes alike.
    int min_finds = 10;
    float fade = 0.95f;  // what a cell keeps of its worth at each find
    float min_worth = 0.25f;  // of the best cell's, for a cell to count
    float min_share = 0.4f;  // of a model's inliers inside the region

    // The region over the object's extent (points outside count in the
    // border cells).
    void reset(const point_box& extent);
    bool empty() const { return worth.empty(); }
    // A find with inliers at these stored-image points (two floats each).
    void add_find(const float* points, int n);
    // Whether most of the inliers lie in the region (or it is not trusted yet).
    bool holds(const float* points, int n) const;
    int finds() const { return find_count; }

private:
    int index_of(float u, float v) const;
    bool counts(int cx, int cy) const;
    point_box box;
    int cols = 0, rows = 0;
    std::vector<float> worth;
    std::vector<unsigned char> hit;
    float best = 0;
    int find_count = 0;
};

#endif
