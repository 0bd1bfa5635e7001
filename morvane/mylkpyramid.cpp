/*
 * Tracks points from one image pyramid to another by iterative Lucas-Kanade steps, from the
 * coarsest level down to level 0. The entry point fills a table of levels and hands ranges of
 * points to flow_points, which take their scratch from a buffer of their own and write only their
 * own entries of the output arrays. At each level a point's patch of the first image and its
 * gradients are sampled once. The second image is then resampled at each new estimate and the 2x2
 * system solved for the next step. The position found at one level, doubled, starts the next.
 */
#include "morvane/mylkpyramid.h"

#include "morvane/frame_team.h"
#include "morvane/massert.h"
#include "morvane/mylkpyramid_avx2.h"

#include <opencv2/core/hal/intrin.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// One level of both pyramids.
struct lk_level {
    // Borrowed pixel pointers: the matrices of both pyramids must outlive the table. The steps are
    // in bytes, unlike the patch steps further down, which count floats.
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
    // Example with win.width 5 and an image 100 wide: pt.x = 3.4 gives ix = -2 and columns [2,
    // 11), while pt.x = 97 gives ix = 92 and columns [0, 8), which are pixels 92 to 99. For a
    // window wholly outside, max_pt ends up no greater than min_pt, and callers have to test for
    // that.
    const int ix = cvFloor(pt.x) - win.width;
    const int iy = cvFloor(pt.y) - win.height;
    min_pt.x = std::max(0, -ix);
    min_pt.y = std::max(0, -iy);
    max_pt.x = std::min(2 * win.width + 1, img.width - ix);
    max_pt.y = std::min(2 * win.height + 1, img.height - iy);
}

// Fills levels[0 .. imgA->nbLev), so the caller's array needs that many entries. A single size is
// stored per level, which is why the two images of a level must agree in size.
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
        // Factor from level-0 coordinates to this level: level 3 gets 0.125, so x = 80 becomes 10
        // there.
        levels[l].scale = 1.0f / float(1 << l);
    }
}

#if CV_SIMD128
// Calls f(x) for x = 0, step, 2 step, ... and, when n is not a multiple of
// step, once more at n - step, so that the last vector ends at n. For
// element-wise results, where computing some elements twice changes nothing;
// n must be at least step.
template <class F>
inline void each_vector(int n, int step, F f)
{
    // With n = 10 and step = 4 the calls are f(0), f(4) and f(6); elements 6 and 7 are computed
    // twice. An n below step would make the last call start at a negative index.
    int x = 0;
    for (; x + step <= n; x += step)
        f(x);
    if (x < n)
        f(n - step);
}
#endif

// Smoothed derivatives of a float patch: each output (x, r) belongs to source
// pixel (x + 1, r + 1); buffer holds 2 * src_size.width floats.
void icvCalcIxIy_32f(const float* src, int src_step, float* dstX, float* dstY, int dst_step, cv::Size src_size,
                     const float* kernel, float* buffer)
{
    // The filter is separable. For each output row, a holds the vertically smoothed source and b
    // the vertical difference; Ix is then the horizontal difference of a, and Iy the horizontal
    // smoothing of b. Only kernel[0] and kernel[1] are read, as the kernel is taken to be
    // symmetric.
    const int w = src_size.width;
    const float k0 = kernel[0], k1 = kernel[1];
    float* __restrict a = buffer;
    float* __restrict b = buffer + w;
    for (int r = 0; r < src_size.height - 2; ++r) {
        const float* s0 = src + r * src_step;
        const float* s1 = s0 + src_step;
        const float* s2 = s1 + src_step;
        float* __restrict ix = dstX + r * dst_step;
        float* __restrict iy = dstY + r * dst_step;
#if CV_SIMD128
        // The second pass covers just w - 2 elements, so that is the count that must reach one
        // full vector; narrower patches take the scalar loops.
        if (w - 2 >= 4) {
            const cv::v_float32x4 vk0 = cv::v_setall_f32(k0), vk1 = cv::v_setall_f32(k1);
            each_vector(w, 4, [&](int x) {
                const cv::v_float32x4 v0 = cv::v_load(s0 + x), v1 = cv::v_load(s1 + x), v2 = cv::v_load(s2 + x);
                cv::v_store(a + x, (v0 + v2) * vk0 + v1 * vk1);
                cv::v_store(b + x, v2 - v0);
            });
            each_vector(w - 2, 4, [&](int x) {
                cv::v_store(ix + x, cv::v_load(a + x + 2) - cv::v_load(a + x));
                cv::v_store(iy + x, (cv::v_load(b + x) + cv::v_load(b + x + 2)) * vk0 + cv::v_load(b + x + 1) * vk1);
            });
            continue;
        }
#endif
        for (int x = 0; x < w; ++x) {
            a[x] = (s0[x] + s2[x]) * k0 + s1[x] * k1;
            b[x] = s2[x] - s0[x];
        }
        for (int x = 0; x < w - 2; ++x) {
            ix[x] = a[x + 2] - a[x];
            iy[x] = (b[x] + b[x + 2]) * k0 + b[x + 1] * k1;
        }
    }
}

// The columns [lo, hi) of a row of n pixels starting at column ip that lie
// in [0, size): the part of the row that needs no clamping.
void icvAdjustRect(int ip, int n, int size, int& lo, int& hi)
{
    // Example: ip = -3, n = 10, size = 5 gives [3, 8), the five real pixels. A row wholly left of
    // the image gives lo = hi = n and one wholly right of it lo = hi = 0, so 0 <= lo <= hi <= n
    // holds for any position.
    lo = std::min(std::max(-ip, 0), n);
    hi = std::max(std::min(size - ip, n), lo);
}

// Pixels ip .. ip + n - 1 of a source row as floats, with the row's border
// replicated.
void widen_row(const unsigned char* row, int ip, int n, int size, float* out)
{
    int lo, hi;
    icvAdjustRect(ip, n, size, lo, hi);
    for (int x = 0; x < lo; ++x)
        out[x] = row[0];
    for (int x = hi; x < n; ++x)
        out[x] = row[size - 1];
    // Indexed from lo upwards only, where ip + lo is a real column even if ip is negative.
    const unsigned char* src = row + ip;
    if (hi - lo >= 8 && morvane::simd::wide()) {
        morvane::avx2::widen(src + lo, hi - lo, out + lo);
        return;
    }
#if CV_SIMD128
    // Eight bytes are loaded per call and widened in two stages into two vectors of four floats. A
    // run shorter than eight must not get here, since the closing call would start before lo.
    if (hi - lo >= 8) {
        each_vector(hi - lo, 8, [&](int i) {
            cv::v_uint32x4 v0, v1;
            cv::v_expand(cv::v_load_expand(src + lo + i), v0, v1);
            cv::v_store(out + lo + i, cv::v_cvt_f32(cv::v_reinterpret_as_s32(v0)));
            cv::v_store(out + lo + i + 4, cv::v_cvt_f32(cv::v_reinterpret_as_s32(v1)));
        });
        return;
    }
#endif
    for (int x = lo; x < hi; ++x)
        out[x] = src[x];
}

// Bilinear sample of a win_size window centred at center, 8-bit source to
// float destination, with the border replicated. rows holds 2 * (win width
// + 1) floats: every source row is converted once and serves two rows of the
// window.
int mycvGetRectSubPix_8u32f_C1R(const unsigned char* src, size_t src_step, cv::Size src_size, float* dst,
                                int dst_step, cv::Size win_size, cv::Point2f center, float* rows)
{
    if (win_size.width <= 0 || win_size.height <= 0)
        return -44;
    // Position of the window's first sample. A window 3 wide centred at 10.25 starts at 9.25, so
    // ipx = 9 and each sample mixes 0.75 of its left pixel with 0.25 of its right one.
    const float px = center.x - (win_size.width - 1) * 0.5f;
    const float py = center.y - (win_size.height - 1) * 0.5f;
    const int ipx = cvFloor(px), ipy = cvFloor(py);
    // The right column's weight is kept at 0.0001 or more; a1 is derived from the adjusted value,
    // so the two weights still add up to 1.
    const float a = std::max(px - ipx, 0.0001f), b = py - ipy;
    const float a1 = 1 - a, b1 = 1 - b;
    const int n = win_size.width, last_y = src_size.height - 1;
    // Clamping y replicates the top and bottom rows, as widen_row does for the columns.
    auto source_row = [&](int y) { return src + std::min(std::max(y, 0), last_y) * src_step; };

    float* upper = rows;
    float* lower = rows + n + 1;
    // One more column than the window is converted, because sample x also reads column x + 1.
    widen_row(source_row(ipy), ipx, n + 1, src_size.width, upper);
    for (int y = 0; y < win_size.height; ++y) {
        widen_row(source_row(ipy + y + 1), ipx, n + 1, src_size.width, lower);
        float* d = dst + y * dst_step;
        int x = 0;
        if (n >= 8 && morvane::simd::wide()) {
            morvane::avx2::bilinear(upper, lower, d, n, a, a1, b, b1);
            x = n;
        }
#if CV_SIMD128
        if (x < n && n >= 4) {
            const cv::v_float32x4 va = cv::v_setall_f32(a), va1 = cv::v_setall_f32(a1);
            const cv::v_float32x4 vb = cv::v_setall_f32(b), vb1 = cv::v_setall_f32(b1);
            each_vector(n, 4, [&](int i) {
                const cv::v_float32x4 s00 = cv::v_load(upper + i), s10 = cv::v_load(upper + i + 1);
                const cv::v_float32x4 s01 = cv::v_load(lower + i), s11 = cv::v_load(lower + i + 1);
                cv::v_store(d + i, va1 * (vb1 * s00 + vb * s01) + va * (vb1 * s10 + vb * s11));
            });
            x = n;
        }
#endif
        for (; x < n; ++x)
            d[x] = a1 * (b1 * upper[x] + b * lower[x]) + a * (b1 * upper[x + 1] + b * lower[x + 1]);
        // The lower row just converted becomes the upper row of the next line, so one new source
        // row is widened per line.
        std::swap(upper, lower);
    }
    return 0;
}

// Window sums of the flow step over rows of width w: b += (I - J) * (Ix, Iy),
// and with G also the gradient matrix (Ix^2, Ix Iy, Iy^2). Four lanes of
// partial sums keep the additions independent.
struct window_rows {
    // Steps count floats, not bytes. The pointers address the first pixel of the common clipped
    // area in each patch, so index x means the same window column in all four. ix and iy may be
    // null for window_residual, which doesn't read them.
    const float* pi;
    int pi_step;
    const float* pj;
    int pj_step;
    const float* ix;
    const float* iy;
    int g_step;
    int w, h;
};

// G may be null when the caller still holds a valid matrix, in which case only bx and by are
// computed.
void window_sums(const window_rows& r, float& bx, float& by, float* G)
{
    float sx = 0, sy = 0, gxx = 0, gxy = 0, gyy = 0;
    int x0 = 0;
#if CV_SIMD128
    if (r.w >= 4) {
        // Whole vectors, the last one moved back to end at w with the lanes
        // already counted masked out.
        const int rem = r.w % 4;
        // For w = 6, rem is 2 and the mask {0, 0, 1, 1}: the closing vector starts at column 2,
        // and columns 2 and 3 were already added by the first one. Without the mask they would
        // count twice, which matters in a sum though not in an element-wise copy.
        const float tail[4] = {rem && rem < 4 ? 0.0f : 1.0f, rem && rem < 3 ? 0.0f : 1.0f,
                               rem && rem < 2 ? 0.0f : 1.0f, 1.0f};
        const cv::v_float32x4 mask = cv::v_load(tail);
        cv::v_float32x4 vx = cv::v_setzero_f32(), vy = vx, vxx = vx, vxy = vx, vyy = vx;
        for (int y = 0; y < r.h; ++y) {
            const float* pi = r.pi + y * r.pi_step;
            const float* pj = r.pj + y * r.pj_step;
            const float* ix = r.ix + y * r.g_step;
            const float* iy = r.iy + y * r.g_step;
            auto add = [&](int x, bool masked) {
                const cv::v_float32x4 t = cv::v_load(pi + x) - cv::v_load(pj + x);
                cv::v_float32x4 gx = cv::v_load(ix + x), gy = cv::v_load(iy + x);
                // Masking one factor of each product is enough to zero it, so t and the second
                // gradient factor stay unmasked.
                const cv::v_float32x4 mgx = masked ? gx * mask : gx, mgy = masked ? gy * mask : gy;
                vx = cv::v_muladd(t, mgx, vx);
                vy = cv::v_muladd(t, mgy, vy);
                if (G) {
                    vxx = cv::v_muladd(mgx, gx, vxx);
                    vxy = cv::v_muladd(mgx, gy, vxy);
                    vyy = cv::v_muladd(mgy, gy, vyy);
                }
            };
            int x = 0;
            for (; x + 4 <= r.w; x += 4)
                add(x, false);
            if (x < r.w)
                add(r.w - 4, true);
        }
        sx = cv::v_reduce_sum(vx);
        sy = cv::v_reduce_sum(vy);
        gxx = cv::v_reduce_sum(vxx);
        gxy = cv::v_reduce_sum(vxy);
        gyy = cv::v_reduce_sum(vyy);
        // Marks all columns as done, so the scalar loop below runs only for windows narrower than
        // four or builds without SIMD.
        x0 = r.w;
    }
#endif
    for (int y = 0; y < r.h && x0 < r.w; ++y) {
        const float* pi = r.pi + y * r.pi_step;
        const float* pj = r.pj + y * r.pj_step;
        const float* ix = r.ix + y * r.g_step;
        const float* iy = r.iy + y * r.g_step;
        for (int x = 0; x < r.w; ++x) {
            const float t = pi[x] - pj[x];
            sx += t * ix[x];
            sy += t * iy[x];
            if (G) {
                gxx += ix[x] * ix[x];
                gxy += ix[x] * iy[x];
                gyy += iy[x] * iy[x];
            }
        }
    }
    bx = sx;
    by = sy;
    if (G) {
        G[0] = gxx;
        G[1] = gxy;
        G[2] = gyy;
    }
}

// Sum of (I - J)^2 over the window.
float window_residual(const window_rows& r)
{
    float err = 0;
    for (int y = 0; y < r.h; ++y) {
        const float* pi = r.pi + y * r.pi_step;
        const float* pj = r.pj + y * r.pj_step;
        for (int x = 0; x < r.w; ++x) {
            const float t = pi[x] - pj[x];
            err += t * t;
        }
    }
    return err;
}

}

namespace {

// One call's settings, shared by the ranges of its points.
struct flow_call {
    // Read-only while ranges run, apart from the arrays it points to, where a range writes just
    // the entries of its own points. eps2 is the squared step length, and L the index of the
    // coarsest level.
    const lk_level* levels;
    int L;
    const cv::Point2f* featuresA;
    cv::Point2f* featuresB;
    cv::Size winSize;
    char* status;
    float* error;
    double eps2;
    int max_iter;
    int flags;
};

// The points [begin, end) through every level, with scratch of their own: a
// point depends on nothing but its own inputs.
void flow_points(const flow_call& c, int begin, int end)
{
    const cv::Size winSize = c.winSize;
    const int W = 2 * winSize.width + 1, H = 2 * winSize.height + 1;
    // The patch of the first image has a one-pixel border on each side for the derivatives; the
    // other three have none. The row buffer holds two rows of W + 3, since a bordered row is W + 2
    // wide and sampling needs one column more. A half size of 15 (W = 31) takes 1089 + 2883 + 66 +
    // 68 = 4106 floats and fits the fixed part of the buffer; larger totals go to the heap.
    const size_t patch_i = size_t(W + 2) * (H + 2), patch = size_t(W) * H;
    cv::AutoBuffer<float, 6144> scratch(patch_i + 3 * patch + 2 * size_t(W + 2) + 2 * size_t(W + 3));
    float* patchI = scratch.data();
    float* patchJ = patchI + patch_i;
    float* Ix = patchJ + patch;
    float* Iy = Ix + patch;
    float* grad_buffer = Iy + patch;
    float* row_buffer = grad_buffer + 2 * (W + 2);
    // The weights add up to 0.5 and the differences span two pixels, so a ramp rising by 1 per
    // pixel gives a derivative of exactly 1. This puts the solved step in pixels.
    static const float kernel[3] = {0.09375f, 0.3125f, 0.09375f};
    const lk_level* levels = c.levels;
    const int L = c.L;
    const cv::Point2f* featuresA = c.featuresA;
    cv::Point2f* featuresB = c.featuresB;
    char* status = c.status;
    float* error = c.error;
    const int flags = c.flags;

    for (int i = begin; i < end; ++i) {
        status[i] = 1;
        if (error)
            error[i] = 0;
        if (!(flags & LKFLOW_INITIAL_GUESSES))
            featuresB[i] = featuresA[i];
    }

    for (int l = L; l >= 0; --l) {
        const lk_level& lev = levels[l];
        for (int i = begin; i < end; ++i) {
            // Between levels featuresB holds positions in the scale of the level just finished. A
            // start at x = 80 with L = 3 is scaled to 10, then doubled to 20, 40 and 80. A lost
            // point is skipped from then on and may keep coarse-level coordinates, so check status
            // before using its position.
            cv::Point2f v = featuresB[i] * (l == L ? levels[L].scale : 2.0f);
            if (!status[i])
                continue;

            const cv::Point2f u = featuresA[i] * lev.scale;
            cv::Point minI, maxI;
            intersect(u, winSize, lev.size, minI, maxI);
            const cv::Size isz(maxI.x - minI.x + 2, maxI.y - minI.y + 2);
            // Makes window column k sample at u.x + k - W / 2, however much was clipped. centerJ
            // follows the same rule around v, so equal columns of the two patches correspond.
            const cv::Point2f centerI(u.x + (minI.x - (W - maxI.x + 1)) * 0.5f,
                                      u.y + (minI.y - (H - maxI.y + 1)) * 0.5f);
            // With the border included, a size below 3 means that no pixel of the window lies
            // inside the image.
            if (isz.width < 3 || isz.height < 3 ||
                mycvGetRectSubPix_8u32f_C1R(lev.dataA, lev.stepA, lev.size, patchI, isz.width, isz, centerI,
                                            row_buffer) < 0) {
                status[i] = 0;
                continue;
            }
            const int gstep = isz.width - 2;
            icvCalcIxIy_32f(patchI, isz.width, Ix, Iy, gstep, isz, kernel, grad_buffer);

            // Window limits are never negative, so -1 forces the gradient matrix to be built in
            // the first iteration.
            cv::Point prevMinJ(-1, -1), prevMaxJ(-1, -1);
            cv::Point minJ, maxJ;
            cv::Size jsz(0, 0);
            float Gxx = 0, Gxy = 0, Gyy = 0, D = 0;
            double minEig = 0;
            cv::Point2f prev(0, 0);
            bool lost = false;

            for (int j = 0; j < c.max_iter; ++j) {
                intersect(v, winSize, lev.size, minJ, maxJ);
                // Keeps only the window pixels inside the image around both u and v; patchI and
                // the gradients have no data outside the first window's limits.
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

                // Offset of the common area within the first patch. With minI.x = 2 and minJ.x =
                // 3, ox is 1: column 1 of Ix, but column 2 of patchI because of its border.
                const int ox = minJ.x - minI.x, oy = minJ.y - minI.y;
                const window_rows rows = {patchI + (oy + 1) * isz.width + ox + 1, isz.width, patchJ, jsz.width,
                                          Ix + oy * gstep + ox, Iy + oy * gstep + ox, gstep, jsz.width,
                                          jsz.height};
                float bx, by;
                if (minJ != prevMinJ || maxJ != prevMaxJ) {
                    // The gradient matrix changes only with the clipped window.
                    float G[3];
                    window_sums(rows, bx, by, G);
                    Gxx = G[0];
                    Gxy = G[1];
                    Gyy = G[2];
                    D = Gxx * Gyy - Gxy * Gxy;
                    // A flat patch, or one with a single edge direction, has a near-zero
                    // determinant and no unique solution. The test has to come before D is
                    // replaced by its reciprocal.
                    if (D < DBL_EPSILON) {
                        lost = true;
                        break;
                    }
                    if (flags & LKFLOW_GET_MIN_EIGENVALS) {
                        const float disc = (Gxx - Gyy) * (Gxx - Gyy) + 4 * Gxy * Gxy;
                        // Smaller root of the 2x2 matrix, averaged over the pixels used: Gxx =
                        // 300, Gyy = 100, Gxy = 0 on a 10 x 10 area gives (400 - 200) / 200 = 1.
                        minEig = (Gxx + Gyy - std::sqrt((double)disc)) / (2.0 * jsz.width * jsz.height);
                    }
                    D = 1.0f / D;
                    prevMinJ = minJ;
                    prevMaxJ = maxJ;
                } else {
                    window_sums(rows, bx, by, 0);
                }

                // Cramer's rule for G * (mx, my) = (bx, by), with D already inverted.
                const float mx = (Gyy * bx - Gxy * by) * D;
                const float my = (Gxx * by - Gxy * bx) * D;
                v.x += mx;
                v.y += my;
                // Running out of iterations without meeting this test doesn't lose the point; it
                // keeps the last estimate.
                if ((double)mx * mx + (double)my * my < c.eps2)
                    break;
                if (j > 0 && std::fabs(mx + prev.x) < 0.01f && std::fabs(my + prev.y) < 0.01f) {
                    // Oscillating between two positions: take the middle.
                    v.x -= mx * 0.5f;
                    // Steps of +0.4 and then -0.4 return to the start; taking back half of the
                    // last one leaves +0.2.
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
                    // patchJ, minJ and jsz date from the last sampling, before the final step was
                    // added to v, so the residual belongs to that earlier position. It is the root
                    // of the summed squares, not divided by the pixel count, and so grows with the
                    // window area.
                    const int ox = minJ.x - minI.x, oy = minJ.y - minI.y;
                    const window_rows rows = {patchI + (oy + 1) * isz.width + ox + 1, isz.width, patchJ,
                                              jsz.width, 0, 0, 0, jsz.width, jsz.height};
                    const float err = window_residual(rows);
                    error[i] = (float)std::sqrt((double)err);
                }
            }
        }
    }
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
    // With epsilon 0 the squared step can never be less than it, so the loop ends through the
    // oscillation test or the iteration count.
    if (!(criteria.type & cv::TermCriteria::EPS))
        criteria.epsilon = 0;

    cv::AutoBuffer<lk_level, 16> levels(imgA->nbLev);
    icvInitPyramidalAlgorithm(imgA, imgB, levels.data());

    // flow_points reads status to skip lost points, so an array is needed even if the caller wants
    // none.
    cv::AutoBuffer<char, 512> own_status;
    if (!status) {
        own_status.allocate(count);
        status = own_status.data();
    }
    // The call record, the level table and own_status live in this function's frame and the lambda
    // holds a reference, so all ranges must be finished before it returns.
    const flow_call c = {levels.data(), imgA->nbLev - 1, featuresA, featuresB, winSize, status, error,
                         criteria.epsilon * criteria.epsilon, criteria.maxCount, flags};
    // Inside a pipelined frame call the points are shared among its threads.
    morvane::parallel_ranges(count, 8, [&c](int b, int e) { flow_points(c, b, e); });
}
