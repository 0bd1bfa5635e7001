#ifndef MORVANE_DISTORTION_H
#define MORVANE_DISTORTION_H

class keypoint;

// A camera calibration under the Brown-Conrady lens model: focal lengths and
// principal point in pixels, two radial and two tangential coefficients.
struct DistortParams {
    float fx, fy;
    float cx, cy;
    float k1, k2;
    float p1, p2;

    // Reads the eight values, white-space separated, from a text file. Null,
    // after a message on standard error, when the file cannot be read.
    static DistortParams* load(const char* filename);
};

// Distorted pixel position of the undistorted normalised point (x, y).
void distort(float x, float y, float* out, const DistortParams& p);
// Undistorted normalised coordinates of the distorted pixel position (u, v),
// by at most 5 Newton steps.
void undistort(float u, float v, float* out, const DistortParams& p);
// Stores the undistorted full-resolution position of k in its level-0 fields.
keypoint* undistort(keypoint* k, const DistortParams& p);

#endif
