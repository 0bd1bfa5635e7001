/*
 * Builds, copies and samples image pyramids stored as one cv::Mat per level. The constructor
 * allocates the coarser levels from the size of level 0, and build() then fills them in order,
 * since each level is made from the one before. load() and clone() return heap objects that the
 * caller must delete. The samplers take level-0 coordinates, and randomSample() blends two
 * bicubicSample() results, so both expect 8-bit three-channel levels that already hold pixels.
 */
#include "morvane/pyrimage.h"

#include "morvane/handles.h"
#include "morvane/massert.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

int pyramid_levels_for_height(int height)
{
    // The test looks one halving past the coarsest level, which is n - 1. For 480 rows, 480 >> 5
    // is 15 and 480 >> 4 is 30, so 4 levels remain and the last has 60 rows.
    int n = 10;
    while (n > 1 && (height >> n) < 16)
        --n;
    return n;
}

PyrImage::PyrImage(const cv::Mat& im, int nbLev, bool build) : nbLev(nbLev), images(nbLev)
{
    // Level 0 shares the caller's pixels, as assigning a cv::Mat copies only its header. nbLev
    // must be at least 1.
    images[0] = im;
    for (int i = 1; i < nbLev; ++i)
        images[i].create(images[i - 1].rows / 2, images[i - 1].cols / 2, im.type());
    if (build)
        this->build();
}

void PyrImage::build()
{
    for (int i = 1; i < nbLev; ++i) {
        const cv::Mat& src = images[i - 1];
        // The size follows level 0, so a level 0 of another size rebuilds the
        // buffers instead of failing; at the same size nothing is allocated.
        cv::Size half(src.cols / 2, src.rows / 2);
        // A zero size would make pyrDown choose its own, rounded up, so a 1x1 level would be
        // followed by another 1x1 level.
        if (half.width == 0 || half.height == 0) {
            images[i].create(half.height, half.width, src.type());
            continue;
        }
        cv::pyrDown(src, images[i], half);
    }
}

PyrImage* PyrImage::load(int nbLev, const char* filename, int color, bool fatal)
{
    // The system's images carry no EXIF rotation: their pixels are used as stored.
    int flags = color < 0 ? cv::IMREAD_UNCHANGED : color | cv::IMREAD_IGNORE_ORIENTATION;
    // A file that cannot be opened gets the one-line message only, not
    // OpenCV's warning as well.
    morvane::file_ptr f(std::fopen(filename, "rb"));
    cv::Mat im;
    if (f) {
        f.reset();
        im = cv::imread(filename, flags);
    }
    // imread also returns an empty image for a file it opens but cannot decode.
    if (im.empty()) {
        std::fprintf(stderr, "%s: unable to load image.\n", filename);
        if (fatal)
            std::exit(-1);
        return 0;
    }
    return new PyrImage(im, nbLev, true);
}

PyrImage* PyrImage::clone() const
{
    // Level 0 is cloned first because the constructor would otherwise share its pixels with this
    // pyramid.
    PyrImage* p = new PyrImage(images[0].clone(), nbLev, false);
    for (int i = 1; i < nbLev; ++i)
        images[i].copyTo(p->images[i]);
    return p;
}

void PyrImage::swap(PyrImage& a)
{
    MORVANE_ASSERT(nbLev == a.nbLev);
    // Only the Mat headers change places, so no pixels are copied and the image sizes may differ.
    for (int i = 0; i < nbLev; ++i)
        cv::swap(images[i], a.images[i]);
}

void PyrImage::set(const cv::Scalar& value)
{
    for (cv::Mat& im : images)
        im.setTo(value);
}

void PyrImage::setPixel(unsigned x, unsigned y, const cv::Scalar& value)
{
    // A negative coordinate converted to unsigned becomes huge and is rejected here too.
    if (x >= (unsigned)images[0].cols || y >= (unsigned)images[0].rows)
        return;
    for (int i = 0; i < nbLev; ++i) {
        int c = x >> i, r = y >> i;
        // With odd sizes the last column has no coarser pixel: at width 45, x = 44 maps to column
        // 22 of a level 22 wide.
        if (c < images[i].cols && r < images[i].rows)
            images[i](cv::Rect(c, r, 1, 1)).setTo(value);
    }
}

int PyrImage::convCoord(int x, int from, int to, unsigned type)
{
    if (type == 2)
        return (convCoord(x, from, to, 0) + convCoord(x, from, to, 1)) >> 1;
    if (from == to)
        return x;
    if (to > from)
        return x >> (to - from);
    if (type == 1) {
        for (int i = 0; i < from - to; ++i)
            x = 2 * x + 1;
        return x;
    }
    // Multiplying also serves negative x, whose left shift is undefined before C++20.
    return x * (1 << (from - to));
}

float PyrImage::convCoordf(float x, int from, int to)
{
    if (from == to)
        return x;
    if (to < from)
        return x * float(1 << (from - to));
    return x / float(1 << (to - from));
}

namespace {

// Catmull-Rom weights of a fraction t and their derivatives.
void cubic_weights(float t, float w[4])
{
    // The weights sum to 1, so flat areas keep their value: t = 0.5 gives -0.0625, 0.5625, 0.5625,
    // -0.0625.
    float t2 = t * t, t3 = t2 * t;
    w[0] = (-t + 2 * t2 - t3) / 2;
    w[1] = (2 - 5 * t2 + 3 * t3) / 2;
    w[2] = (t + 4 * t2 - 3 * t3) / 2;
    w[3] = (t3 - t2) / 2;
}

void cubic_derivatives(float t, float d[4])
{
    float t2 = t * t;
    d[0] = -0.5f + 2 * t - 1.5f * t2;
    d[1] = -5 * t + 4.5f * t2;
    d[2] = 0.5f + 4 * t - 4.5f * t2;
    d[3] = -t + 1.5f * t2;
}

}

cv::Scalar PyrImage::bicubicSample(float u, float v, int level, float* grad) const
{
    const cv::Mat& im = images[level];
    float s = 1.0f / float(1 << level);
    u *= s;
    v *= s;
    int x0 = (int)std::floor(u), y0 = (int)std::floor(v);
    float fx = u - x0, fy = v - y0;
    if (x0 < 0 || x0 > im.cols || y0 < 0 || y0 > im.rows)
        return cv::Scalar(0, 0, 0, 0);

    float p[3][4][4];
    for (int r = 0; r < 4; ++r) {
        // Clamping the row, and the column below, repeats the border pixels where the 4x4 window
        // leaves the image.
        const unsigned char* row = im.ptr<unsigned char>(std::min(std::max(y0 - 1 + r, 0), im.rows - 1));
        for (int k = 0; k < 4; ++k) {
            int col = std::min(std::max(x0 - 1 + k, 0), im.cols - 1);
            for (int c = 0; c < 3; ++c)
                p[c][r][k] = row[3 * col + c];
        }
    }

    float wx[4], wy[4];
    cubic_weights(fx, wx);
    cubic_weights(fy, wy);
    float dwx[4], dwy[4];
    if (grad) {
        cubic_derivatives(fx, dwx);
        cubic_derivatives(fy, dwy);
    }
    cv::Scalar result(0, 0, 0, 0);
    for (int c = 0; c < 3; ++c) {
        float val = 0, du = 0, dv = 0;
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) {
                val += wy[r] * wx[k] * p[c][r][k];
                if (grad) {
                    du += wy[r] * dwx[k] * p[c][r][k];
                    dv += dwy[r] * wx[k] * p[c][r][k];
                }
            }
        result[c] = val;
        if (grad) {
            // The derivatives are per pixel of this level; by the chain rule, s turns them into
            // slopes per level-0 pixel.
            grad[2 * c] = du * s;
            grad[2 * c + 1] = dv * s;
        }
    }
    return result;
}

cv::Scalar PyrImage::randomSample(float u, float v, float scale, float* grad) const
{
    int i = 0;
    float lo, hi;
    for (;; ++i) {
        // Level i stands at scale (4^i - 1) / 3, that is 0, 1, 5, 21. Scale 3 thus blends levels 1
        // and 2 with t = 0.5. The search ends at nbLev - 2 because level i + 1 is read as well, so
        // the pyramid needs two levels or more.
        lo = (std::pow(4.0f, (float)i) - 1) / 3;
        hi = (std::pow(4.0f, (float)(i + 1)) - 1) / 3;
        if ((lo <= scale && scale <= hi) || i >= nbLev - 2)
            break;
    }
    float t = std::min(std::max((scale - lo) / (hi - lo), 0.0f), 1.0f);
    // A sample outside its level leaves its gradient unwritten.
    float g0[6] = {0}, g1[6] = {0};
    cv::Scalar s0 = bicubicSample(u, v, i, grad ? g0 : 0);
    cv::Scalar s1 = bicubicSample(u, v, i + 1, grad ? g1 : 0);
    cv::Scalar result(0, 0, 0, 0);
    for (int c = 0; c < 3; ++c) {
        float d = float(s1[c] - s0[c]);
        // The negative outer cubic weights can overshoot near edges, hence the clamp to the 8-bit
        // range.
        result[c] = std::min(std::max(float(s0[c]) + t * d, 0.0f), 255.0f);
        if (grad) {
            grad[3 * c] = g0[2 * c] * (1 - t) + g1[2 * c] * t;
            grad[3 * c + 1] = g0[2 * c + 1] * (1 - t) + g1[2 * c + 1] * t;
            grad[3 * c + 2] = d / (hi - lo);
        }
    }
    return result;
}
