// Built with -ffp-contract=off: the lane-wise inlier test and the scalar final
// pass must round alike, or the inliers written would not match the support.
#include "morvane/homography4.h"

#include "morvane/massert.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

inline const float* row(int i, const float* p, int stride)
{
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(p) +
                                          static_cast<std::ptrdiff_t>(stride) * i);
}

inline float dist2(const float* a, const float* b)
{
    float dx = a[0] - b[0];
    float dy = a[1] - b[1];
    return dx * dx + dy * dy;
}

inline fvec4 dist2(const fvec4* a, const fvec4* b)
{
    fvec4 dx = a[0] - b[0];
    fvec4 dy = a[1] - b[1];
    return dx * dx + dy * dy;
}

// An integer in 0..n-1.
inline float rand_range(unsigned long n)
{
    return static_cast<float>(std::floor(n * rand() / 2147483648.0));
}

// The draws are named so that the first lands in lane 0 whatever the order in
// which a compiler evaluates constructor arguments.
inline fvec4 rand_range4(int n)
{
    float d0 = rand_range(n);
    float d1 = rand_range(n);
    float d2 = rand_range(n);
    float d3 = rand_range(n);
    return fvec4(d3, d2, d1, d0);
}

inline fvec4 blend(const fvec4& mask, const fvec4& a, const fvec4& b)
{
    return (a & mask) | fvec4(_mm_andnot_ps(mask.v, b.v));
}

inline void transform4(const fvec4* p, const fvec4* H, fvec4* out)
{
    fvec4 w = (H[6] * p[0] + H[7] * p[1]) + H[8];
    fvec4 r = fvec4(1.0f) / w;
    out[0] = ((H[0] * p[0] + H[1] * p[1]) + H[2]) * r;
    out[1] = ((H[3] * p[0] + H[4] * p[1]) + H[5]) * r;
}

inline void transform1(const float* p, const float H[3][3], float* out)
{
    float w = (H[2][0] * p[0] + H[2][1] * p[1]) + H[2][2];
    float r = 1.0f / w;
    out[0] = ((H[0][0] * p[0] + H[0][1] * p[1]) + H[0][2]) * r;
    out[1] = ((H[1][0] * p[0] + H[1][1] * p[1]) + H[1][2]) * r;
}

// Four index vectors; in every lane four distinct, uniformly drawn indices in
// 0..n-1: each draw skips the indices drawn before it, which must be sorted.
void draw_samples(int n, fvec4* r)
{
    const fvec4 one(1.0f);
    r[0] = rand_range4(n);

    r[1] = rand_range4(n - 1);
    r[1] += one & (r[0] <= r[1]);
    fvec4 lo = min(r[0], r[1]);
    fvec4 hi = max(r[0], r[1]);
    r[0] = lo;
    r[1] = hi;

    r[2] = rand_range4(n - 2);
    r[2] += one & (r[0] <= r[2]);
    r[2] += one & (r[1] <= r[2]);
    fvec4 s0 = min(r[0], r[2]);
    fvec4 s1 = max(max(r[0], min(r[1], r[2])), min(r[0], r[2]));
    fvec4 s2 = max(r[1], r[2]);
    r[0] = s0;
    r[1] = s1;
    r[2] = s2;

    r[3] = rand_range4(n - 3);
    for (int k = 0; k < 3; ++k)
        r[3] += one & (r[k] <= r[3]);
}

}

void homography4_from_4pt(const fvec4* p0, const fvec4* p1, const fvec4* p2, const fvec4* p3,
                          fvec4* H)
{
    const fvec4& x0 = p0[0];
    const fvec4& y0 = p0[1];
    const fvec4& x1 = p1[0];
    const fvec4& y1 = p1[1];
    const fvec4& x2 = p2[0];
    const fvec4& y2 = p2[1];
    const fvec4& x3 = p3[0];
    const fvec4& y3 = p3[1];

    fvec4 t = fvec4(1.0f) / (x3 * y1 - x3 * y2 - x2 * y1 + x2 * y3 - x1 * y3 + x1 * y2);
    fvec4 sx = x0 - x1 + x2 - x3;
    fvec4 sy = y0 - y1 + y2 - y3;
    fvec4 ax = x3 - x2;
    fvec4 ay = y3 - y2;
    fvec4 bx = x1 - x2;
    fvec4 by = y1 - y2;
    // Perspective terms; both vanish when the four points form a parallelogram.
    fvec4 g = (sx * by - bx * sy) * t;
    fvec4 h = (ax * sy - sx * ay) * t;

    H[0] = x3 - x0 + g * x3;
    H[1] = x1 - x0 + h * x1;
    H[2] = x0;
    H[3] = y3 - y0 + g * y3;
    H[4] = y1 - y0 + h * y1;
    H[5] = y0;
    H[6] = g;
    H[7] = h;
    H[8] = fvec4(1.0f);
}

void homography4_from_4corresp(const fvec4* s0, const fvec4* s1, const fvec4* s2,
                               const fvec4* s3, const fvec4* d0, const fvec4* d1,
                               const fvec4* d2, const fvec4* d3, fvec4* H)
{
    fvec4 hs[9];
    fvec4 hd[9];
    homography4_from_4pt(s0, s1, s2, s3, hs);
    homography4_from_4pt(d0, d1, d2, d3, hd);

    fvec4 inv[9];
    inv[0] = hs[4] * hs[8] - hs[5] * hs[7];
    inv[1] = hs[2] * hs[7] - hs[1] * hs[8];
    inv[2] = hs[1] * hs[5] - hs[2] * hs[4];
    inv[3] = hs[5] * hs[6] - hs[3] * hs[8];
    inv[4] = hs[0] * hs[8] - hs[2] * hs[6];
    inv[5] = hs[2] * hs[3] - hs[0] * hs[5];
    inv[6] = hs[3] * hs[7] - hs[4] * hs[6];
    inv[7] = hs[1] * hs[6] - hs[0] * hs[7];
    inv[8] = hs[0] * hs[4] - hs[1] * hs[3];
    fvec4 rdet = fvec4(1.0f) / (hs[0] * inv[0] + hs[1] * inv[3] + hs[2] * inv[6]);
    for (int i = 0; i < 9; ++i)
        inv[i] = inv[i] * rdet;

    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            H[3 * i + j] = hd[3 * i] * inv[j] + hd[3 * i + 1] * inv[3 + j] +
                           hd[3 * i + 2] * inv[6 + j];
}

void homography4_transform(const fvec4* p, const fvec4* H, fvec4* out) { transform4(p, H, out); }

void homography_transform(const float* p, const float H[3][3], float* out)
{
    transform1(p, H, out);
}

int ransac_h4(const float* src, int src_stride, const float* dst, int dst_stride, int n,
              int max_iter, float threshold, int stop_support, float H[3][3], char* mask,
              float* src_inliers, float* dst_inliers)
{
    if (n <= 4)
        return 0;

    const fvec4 one(1.0f);
    const fvec4 t2(threshold * threshold);
    fvec4 best(0.0f);
    // Zero until a lane gets support: with no support at all, H, the mask and
    // the inliers then agree with the returned 0.
    fvec4 bestH[9];
    for (fvec4& e : bestH)
        e = fvec4(0.0f);

    for (int i = 0; i < max_iter; ++i) {
        fvec4 draws[4];
        draw_samples(n, draws);

        fvec4 s[4][2];
        fvec4 d[4][2];
        for (int l = 0; l < 4; ++l)
            for (int m = 0; m < 4; ++m) {
                int r = static_cast<int>(std::floor(draws[l][m]));
                MORVANE_ASSERT(r>=0);
                MORVANE_ASSERT(r<n);
                const float* ps = row(r, src, src_stride);
                const float* pd = row(r, dst, dst_stride);
                s[l][0][m] = ps[0];
                s[l][1][m] = ps[1];
                d[l][0][m] = pd[0];
                d[l][1][m] = pd[1];
            }

        fvec4 H4[9];
        homography4_from_4corresp(s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3], H4);

        fvec4 support(0.0f);
        for (int j = 0; j < n; ++j) {
            const float* ps = row(j, src, src_stride);
            const float* pd = row(j, dst, dst_stride);
            fvec4 p[2] = {fvec4(ps[0]), fvec4(ps[1])};
            fvec4 q[2] = {fvec4(pd[0]), fvec4(pd[1])};
            fvec4 mapped[2];
            transform4(p, H4, mapped);
            support += one & (dist2(mapped, q) < t2);
        }

        // Strictly larger only: a lane that merely equals its best keeps it.
        fvec4 better = support > best;
        best = blend(better, support, best);
        for (int e = 0; e < 9; ++e)
            bestH[e] = blend(better, H4[e], bestH[e]);

        if (best.horizontal_max() >= static_cast<float>(stop_support))
            break;
    }

    int k = best.horizontal_max_index();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            H[i][j] = bestH[3 * i + j][k];

    if (mask || src_inliers || dst_inliers) {
        const float t2s = threshold * threshold;
        float* si = src_inliers;
        float* di = dst_inliers;
        for (int j = 0; j < n; ++j) {
            // Copied first: the inlier arrays may be the input itself.
            const float* ps = row(j, src, src_stride);
            const float* pd = row(j, dst, dst_stride);
            float p[2] = {ps[0], ps[1]};
            float q[2] = {pd[0], pd[1]};
            float mapped[2];
            transform1(p, H, mapped);
            bool inlier = t2s > dist2(mapped, q);
            if (mask)
                mask[j] = inlier ? char(255) : char(0);
            if (!inlier)
                continue;
            if (si) {
                si[0] = p[0];
                si[1] = p[1];
                si += 2;
            }
            if (di) {
                di[0] = q[0];
                di[1] = q[1];
                di += 2;
            }
        }
    }

    return static_cast<int>(best[k]);
}
