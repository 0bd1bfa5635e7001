#include "morvane/mylkpyramid.h"

#include "morvane/massert.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// One level of both pyramids.
struct lk_level {
    const unsigned char* dataA;
    const unsigned char* dataB;
    size_t stepA, stepB;
    cv::Size size;
    float scale;
};

// The part of the (2w+1) x (2h+1) window at pt that lies inside a level of
// size img, in window coordinates: [min_pt, max_pt).
void intersect(cv::Point2f pt, cv::Size win, cv::Size img, cv::Point& min_pt, cv::Point& max_pt)
{
    const int ix = cvFloor(pt.x) - win.width;
    const int iy = cvFloor(pt.y) - win.height;
    min_pt.x = std::max(0, -ix);
    min_pt.y = std::max(0, -iy);
    max_pt.x = std::min(2 * win.width + 1, img.width - ix);
    max_pt.y = std::min(2 * win.height + 1, img.height - iy);
}

void icvInitPyramidalAlgorithm(const PyrImage* imgA, const PyrImage* imgB, lk_level* levels)
{
    const cv::Size imgSize = imgA->images[0].size();
    const int elem_size = 1;
    int pyrBytes = 0;
    cv::Size level_size = imgSize;
    for (int i = 1; i <= imgA->nbLev; ++i) {
        level_size.width = (level_size.width + 1) >> 1;
        level_size.height = (level_size.height + 1) >> 1;
        pyrBytes += (int)cv::alignSize(level_size.width, 8) * elem_size * level_size.height;
    }
    MORVANE_ASSERT(pyrBytes <= imgSize.width * imgSize.height * elem_size * 4 / 3);
    // Both pyramids are read with the same window limits.
    MORVANE_ASSERT(imgB->nbLev >= imgA->nbLev);
    for (int l = 0; l < imgA->nbLev; ++l) {
        const cv::Mat& a = imgA->images[l];
        const cv::Mat& b = imgB->images[l];
        MORVANE_ASSERT(a.size() == b.size());
        levels[l].dataA = a.data;
        levels[l].dataB = b.data;
        levels[l].stepA = a.step;
        levels[l].stepB = b.step;
        levels[l].size = a.size();
        levels[l].scale = 1.0f / float(1 << l);
    }
}

// Smoothed derivatives of a float patch: each output (x, r) belongs to source
// pixel (x + 1, r + 1); buffer holds 2 * src_size.width floats.
void icvCalcIxIy_32f(const float* src, int src_step, float* dstX, float* dstY, int dst_step, cv::Size src_size,
                     const float* kernel, float* buffer)
{
    const int w = src_size.width;
    const float k0 = kernel[0], k1 = kernel[1];
    float* a = buffer;
    float* b = buffer + w;
    for (int r = 0; r < src_size.height - 2; ++r) {
        const float* s0 = src + r * src_step;
        const float* s1 = s0 + src_step;
        const float* s2 = s1 + src_step;
        for (int x = 0; x < w; ++x) {
            a[x] = (s0[x] + s2[x]) * k0 + s1[x] * k1;
            b[x] = s2[x] - s0[x];
        }
        float* ix = dstX + r * dst_step;
        float* iy = dstY + r * dst_step;
        for (int x = 0; x < w - 2; ++x) {
            ix[x] = a[x + 2] - a[x];
            iy[x] = (b[x] + b[x + 2]) * k0 + b[x + 1] * k1;
        }
    }
}

// The columns or rows [lo, hi) of a window starting at ip, of size n, whose
// source pixels and the ones after them need no clamping in [0, size).
void icvAdjustRect(int ip, int n, int size, int& lo, int& hi)
{
    lo = std::min(std::max(-ip, 0), n);
    hi = std::max(std::min(size - 1 - ip, n), lo);
}

// Bilinear sample of a win_size window centred at center, 8-bit source to
// float destination, with the border replicated. row holds win width + 1 floats.
int mycvGetRectSubPix_8u32f_C1R(const unsigned char* src, size_t src_step, cv::Size src_size, float* dst,
                                int dst_step, cv::Size win_size, cv::Point2f center, float* row)
{
    if (win_size.width <= 0 || win_size.height <= 0)
        return -44;
    const float px = center.x - (win_size.width - 1) * 0.5f;
    const float py = center.y - (win_size.height - 1) * 0.5f;
    const int ipx = cvFloor(px), ipy = cvFloor(py);
    const float a = std::max(px - ipx, 0.0001f);
    const float b = py - ipy;
    const float a1 = 1 - a, b1 = 1 - b;

    int x_lo, x_hi, y_lo, y_hi;
    icvAdjustRect(ipx, win_size.width, src_size.width, x_lo, x_hi);
    icvAdjustRect(ipy, win_size.height, src_size.height, y_lo, y_hi);
    const int last_x = src_size.width - 1, last_y = src_size.height - 1;

    for (int y = 0; y < win_size.height; ++y) {
        float* d = dst + y * dst_step;
        const int sy = ipy + y;
        if (y >= y_lo && y < y_hi && x_lo == 0 && x_hi == win_size.width) {
            // Inside: blend the two rows once per column, then the columns.
            const unsigned char* s0 = src + sy * src_step + ipx;
            const unsigned char* s1 = s0 + src_step;
            for (int x = 0; x <= win_size.width; ++x)
                row[x] = b1 * s0[x] + b * s1[x];
            for (int x = 0; x < win_size.width; ++x)
                d[x] = a1 * row[x] + a * row[x + 1];
            continue;
        }
        const unsigned char* s0 = src + std::min(std::max(sy, 0), last_y) * src_step;
        const unsigned char* s1 = src + std::min(std::max(sy + 1, 0), last_y) * src_step;
        for (int x = 0; x <= win_size.width; ++x) {
            const int sx = std::min(std::max(ipx + x, 0), last_x);
            row[x] = b1 * s0[sx] + b * s1[sx];
        }
        for (int x = 0; x < win_size.width; ++x)
            d[x] = a1 * row[x] + a * row[x + 1];
    }
    return 0;
}

}

void myCalcOpticalFlowPyrLK(const PyrImage* imgA, const PyrImage* imgB, const cv::Point2f* featuresA,
                            cv::Point2f* featuresB, int count, cv::Size winSize, int /*level*/, char* status,
                            float* error, cv::TermCriteria criteria, int flags)
{
    if (count <= 0)
        return;

    if (!(criteria.type & cv::TermCriteria::COUNT))
        criteria.maxCount = 100;
    if (!(criteria.type & cv::TermCriteria::EPS))
        criteria.epsilon = 0;
    const double eps2 = criteria.epsilon * criteria.epsilon;
    const int max_iter = criteria.maxCount;

    cv::AutoBuffer<lk_level, 16> levels(imgA->nbLev);
    icvInitPyramidalAlgorithm(imgA, imgB, levels.data());
    const int L = imgA->nbLev - 1;

    cv::AutoBuffer<char, 512> own_status;
    if (!status) {
        own_status.allocate(count);
        status = own_status.data();
    }

    // One scratch set for the whole call: the points are processed one after
    // the other on the calling thread, whichever thread that is.
    const int W = 2 * winSize.width + 1, H = 2 * winSize.height + 1;
    const size_t patch_i = size_t(W + 2) * (H + 2), patch = size_t(W) * H;
    cv::AutoBuffer<float, 6144> scratch(patch_i + 3 * patch + 2 * size_t(W + 2) + size_t(W + 3));
    float* patchI = scratch.data();
    float* patchJ = patchI + patch_i;
    float* Ix = patchJ + patch;
    float* Iy = Ix + patch;
    float* grad_buffer = Iy + patch;
    float* row_buffer = grad_buffer + 2 * (W + 2);
    static const float kernel[3] = {0.09375f, 0.3125f, 0.09375f};

    for (int i = 0; i < count; ++i) {
        status[i] = 1;
        if (error)
            error[i] = 0;
        if (!(flags & LKFLOW_INITIAL_GUESSES))
            featuresB[i] = featuresA[i];
    }

    for (int l = L; l >= 0; --l) {
        const lk_level& lev = levels[l];
        for (int i = 0; i < count; ++i) {
            cv::Point2f v = featuresB[i] * (l == L ? levels[L].scale : 2.0f);
            if (!status[i])
                continue;

            const cv::Point2f u = featuresA[i] * lev.scale;
            cv::Point minI, maxI;
            intersect(u, winSize, lev.size, minI, maxI);
            const cv::Size isz(maxI.x - minI.x + 2, maxI.y - minI.y + 2);
            const cv::Point2f centerI(u.x + (minI.x - (W - maxI.x + 1)) * 0.5f,
                                      u.y + (minI.y - (H - maxI.y + 1)) * 0.5f);
            if (isz.width < 3 || isz.height < 3 ||
                mycvGetRectSubPix_8u32f_C1R(lev.dataA, lev.stepA, lev.size, patchI, isz.width, isz, centerI,
                                            row_buffer) < 0) {
                status[i] = 0;
                continue;
            }
            const int gstep = isz.width - 2;
            icvCalcIxIy_32f(patchI, isz.width, Ix, Iy, gstep, isz, kernel, grad_buffer);

            cv::Point prevMinJ(-1, -1), prevMaxJ(-1, -1);
            cv::Point minJ, maxJ;
            cv::Size jsz(0, 0);
            float Gxx = 0, Gxy = 0, Gyy = 0, D = 0;
            double minEig = 0;
            cv::Point2f prev(0, 0);
            bool lost = false;

            for (int j = 0; j < max_iter; ++j) {
                intersect(v, winSize, lev.size, minJ, maxJ);
                minJ.x = std::max(minJ.x, minI.x);
                minJ.y = std::max(minJ.y, minI.y);
                maxJ.x = std::min(maxJ.x, maxI.x);
                maxJ.y = std::min(maxJ.y, maxI.y);
                jsz = cv::Size(maxJ.x - minJ.x, maxJ.y - minJ.y);
                const cv::Point2f centerJ(v.x + (minJ.x - (W - maxJ.x + 1)) * 0.5f,
                                          v.y + (minJ.y - (H - maxJ.y + 1)) * 0.5f);
                if (jsz.width < 1 || jsz.height < 1 ||
                    mycvGetRectSubPix_8u32f_C1R(lev.dataB, lev.stepB, lev.size, patchJ, jsz.width, jsz, centerJ,
                                                row_buffer) < 0) {
                    lost = true;
                    break;
                }

                const int ox = minJ.x - minI.x, oy = minJ.y - minI.y;
                float bx = 0, by = 0;
                for (int y = 0; y < jsz.height; ++y) {
                    const float* pi = patchI + (y + oy + 1) * isz.width + ox + 1;
                    const float* pj = patchJ + y * jsz.width;
                    const float* ix = Ix + (y + oy) * gstep + ox;
                    const float* iy = Iy + (y + oy) * gstep + ox;
                    for (int x = 0; x < jsz.width; ++x) {
                        const float t = pi[x] - pj[x];
                        bx += t * ix[x];
                        by += t * iy[x];
                    }
                }

                if (minJ != prevMinJ || maxJ != prevMaxJ) {
                    // The gradient matrix changes only with the clipped window.
                    Gxx = Gxy = Gyy = 0;
                    for (int y = 0; y < jsz.height; ++y) {
                        const float* ix = Ix + (y + oy) * gstep + ox;
                        const float* iy = Iy + (y + oy) * gstep + ox;
                        for (int x = 0; x < jsz.width; ++x) {
                            Gxx += ix[x] * ix[x];
                            Gxy += ix[x] * iy[x];
                            Gyy += iy[x] * iy[x];
                        }
                    }
                    D = Gxx * Gyy - Gxy * Gxy;
                    if (D < DBL_EPSILON) {
                        lost = true;
                        break;
                    }
                    if (flags & LKFLOW_GET_MIN_EIGENVALS) {
                        const float disc = (Gxx - Gyy) * (Gxx - Gyy) + 4 * Gxy * Gxy;
                        minEig = (Gxx + Gyy - std::sqrt((double)disc)) / (2.0 * jsz.width * jsz.height);
                    }
                    D = 1.0f / D;
                    prevMinJ = minJ;
                    prevMaxJ = maxJ;
                }

                const float mx = (Gyy * bx - Gxy * by) * D;
                const float my = (Gxx * by - Gxy * bx) * D;
                v.x += mx;
                v.y += my;
                if ((double)mx * mx + (double)my * my < eps2)
                    break;
                if (j > 0 && std::fabs(mx + prev.x) < 0.01f && std::fabs(my + prev.y) < 0.01f) {
                    // Oscillating between two positions: take the middle.
                    v.x -= mx * 0.5f;
                    v.y -= my * 0.5f;
                    break;
                }
                prev = cv::Point2f(mx, my);
            }

            featuresB[i] = v;
            status[i] = !lost;
            if (l == 0 && error && !lost) {
                if (flags & LKFLOW_GET_MIN_EIGENVALS) {
                    error[i] = (float)minEig;
                } else {
                    const int ox = minJ.x - minI.x, oy = minJ.y - minI.y;
                    float err = 0;
                    for (int y = 0; y < jsz.height; ++y) {
                        const float* pi = patchI + (y + oy + 1) * isz.width + ox + 1;
                        const float* pj = patchJ + y * jsz.width;
                        for (int x = 0; x < jsz.width; ++x) {
                            const float t = pi[x] - pj[x];
                            err += t * t;
                        }
                    }
                    error[i] = (float)std::sqrt((double)err);
                }
            }
        }
    }
}
