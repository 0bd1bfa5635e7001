/*
 * Maps points between normalised camera coordinates and distorted pixels, with coefficients read
 * from a text file. The forward direction evaluates a polynomial directly; the inverse solves that
 * same polynomial iteratively, so a change to one must be matched in the other. The keypoint
 * overload passes through the inverse.
 */
#include "morvane/distortion.h"

#include "morvane/handles.h"
#include "morvane/keypoint.h"

#include <cstdio>
#include <memory>

DistortParams* DistortParams::load(const char* filename)
{
    if (!filename)
        return 0;
    morvane::file_ptr f(std::fopen(filename, "r"));
    if (!f) {
        std::perror(filename);
        return 0;
    }
    // Freed automatically if parsing fails; on success release() hands ownership to the caller.
    std::unique_ptr<DistortParams> p(new DistortParams);
    if (std::fscanf(f.get(), "%f%f%f%f%f%f%f%f", &p->fx, &p->fy, &p->cx, &p->cy, &p->k1, &p->k2, &p->p1,
                    &p->p2) != 8) {
        std::fprintf(stderr, "%s: can't read calibration values.\n", filename);
        return 0;
    }
    return p.release();
}

void distort(float x, float y, float* out, const DistortParams& p)
{
    float r2 = x * x + y * y;
    float radial = 1 + p.k1 * r2 + p.k2 * r2 * r2;
    // With x = 0.5, y = 0, k1 = 0.1 and the other coefficients 0, radial is 1.025 and out[0] is cx
    // + 0.5125 * fx.
    out[0] = p.cx + p.fx * (x * radial + 2 * p.p1 * x * y + p.p2 * (r2 + 2 * x * x));
    out[1] = p.cy + p.fy * (y * radial + p.p1 * (r2 + 2 * y * y) + 2 * p.p2 * x * y);
}

void undistort(float u, float v, float* out, const DistortParams& p)
{
    const float xd = (u - p.cx) / p.fx;
    const float yd = (v - p.cy) / p.fy;
    // The distorted point is the first guess, already exact when all four coefficients are 0.
    float x = xd, y = yd;
    for (int i = 0; i < 5; ++i) {
        const float x2 = x * x, y2 = y * y, xy = x * y;
        const float r2 = x2 + y2;
        const float radial = 1 + p.k1 * r2 + p.k2 * r2 * r2;
        const float rx = xd - (x * radial + 2 * p.p1 * xy + p.p2 * (r2 + 2 * x2));
        const float ry = yd - (y * radial + p.p1 * (r2 + 2 * y2) + 2 * p.p2 * xy);

        const float j11 = 1 + 3 * p.k1 * x2 + p.k1 * y2 + 5 * p.k2 * x2 * x2 + 6 * p.k2 * x2 * y2 +
                          p.k2 * y2 * y2 + 2 * p.p1 * y + 6 * p.p2 * x;
        const float j22 = 1 + p.k1 * x2 + 3 * p.k1 * y2 + p.k2 * x2 * x2 + 6 * p.k2 * x2 * y2 +
                          5 * p.k2 * y2 * y2 + 6 * p.p1 * y + 2 * p.p2 * x;
        // Both cross derivatives are equal, so one value fills both off-diagonal entries.
        const float j12 = 2 * (p.k1 * xy + 2 * p.k2 * xy * r2 + p.p1 * x + p.p2 * y);
        const float det = j11 * j22 - j12 * j12;
        // A singular Jacobian gives no step: keep the estimate reached.
        if (det == 0)
            break;
        const float dx = (j22 * rx - j12 * ry) / det;
        const float dy = (j11 * ry - j12 * rx) / det;
        x += dx;
        y += dy;
        // Tests the step just applied, not the remaining error: (0.006, 0.006) gives 0.000072 and
        // stops.
        if ((double)dx * dx + (double)dy * dy < 0.0001)
            break;
    }
    out[0] = x;
    out[1] = y;
}

keypoint* undistort(keypoint* k, const DistortParams& p)
{
    float out[2];
    undistort(k->fr_u(), k->fr_v(), out, p);
    // These are normalised coordinates, not pixels.
    k->level0_u = out[0];
    k->level0_v = out[1];
    return k;
}
