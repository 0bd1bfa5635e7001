#ifndef MORVANE_PYRIMAGE_H
#define MORVANE_PYRIMAGE_H

#include <opencv2/core.hpp>

#include <vector>

// An image pyramid that owns its level images. Level 0 is the image given at
// construction; level i has half the width and height of level i-1 (rounded
// down). The levels are filled by build(), so a pyramid can be made for a
// frame and built later, and reused for a newer frame of the same size by
// putting the new image in images[0] and building again: the other levels keep
// their buffers.
class PyrImage {
public:
    int nbLev;
    std::vector<cv::Mat> images;

    PyrImage(const cv::Mat& im, int nbLev, bool build = true);
    PyrImage(const PyrImage&) = delete;
    PyrImage& operator=(const PyrImage&) = delete;

    // Each level becomes the 5x5 Gaussian down-sampling of the one before.
    void build();

    // A pyramid over the image in filename (cv::imread flags in color), built.
    // On failure prints "<filename>: unable to load image." and returns null,
    // or exits with status -1 when fatal.
    static PyrImage* load(int nbLev, const char* filename, int color, bool fatal);

    // Deep copy; levels are copied, not rebuilt.
    PyrImage* clone() const;
    // Exchanges the level images; both pyramids must have the same level count.
    void swap(PyrImage& a);

    cv::Mat& operator[](unsigned i) { return images[i]; }
    const cv::Mat& operator[](unsigned i) const { return images[i]; }

    void set(const cv::Scalar& value);
    // Sets the pixel at level-0 position (x, y) and the pixels covering it on
    // every level; nothing outside level 0.
    void setPixel(unsigned x, unsigned y, const cv::Scalar& value);

    // Integer coordinate x of level from expressed in level to. Towards a finer
    // level type 0 gives the first pixel covered, 1 the last, 2 their midpoint.
    static int convCoord(int x, int from, int to, unsigned type = 0);
    static float convCoordf(float x, int from, int to);

    // Catmull-Rom sample of an 8-bit three-channel level at level-0 position
    // (u, v). grad, when given, receives six values: d/du and d/dv of each
    // channel, per level-0 pixel. Outside the level: all zero.
    cv::Scalar bicubicSample(float u, float v, int level, float* grad = 0) const;
    // Sample at a continuous scale, blended between the two levels around it.
    // grad receives nine values: d/du, d/dv and d/dscale of each channel.
    cv::Scalar randomSample(float u, float v, float scale, float* grad = 0) const;
};

// The pyramid levels the trackers work with on frames of this height: the
// most, up to 10, that keep the coarsest level at least 16 rows high, and
// never fewer than 1, since a pyramid needs its level 0.
int pyramid_levels_for_height(int height);

#endif
