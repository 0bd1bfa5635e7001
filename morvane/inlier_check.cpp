/*
 * Filters point pairs and judges a homography fitted to them. Selection goes greedily from the
 * highest score down and keeps a pair whose two keypoints are both still free. A homography can
 * then be tested on two counts: whether the object's box maps to a quadrilateral that a camera
 * could see, and how uncertain the box's corners are given the spread and error of the pairs.
 * Apart from the scratch vectors of the selection, nothing is kept between calls.
 */
#include "morvane/inlier_check.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

void one_to_one_pairs::rank(const std::vector<correspondence>& pairs, bool frame,
                            std::vector<uint32_t>& out, std::vector<unsigned char>& used)
{
    by_point.clear();
    for (uint32_t i : candidates)
        by_point.emplace_back(frame ? static_cast<const void*>(pairs[i].frame_kpt)
                                    : static_cast<const void*>(pairs[i].obj_kpt),
                              i);
    // Sorting puts equal addresses side by side, so one pass can number the distinct keypoints
    // from 0. Candidates on points P, Q, P with P before Q get ranks 0, 1, 0.
    std::sort(by_point.begin(), by_point.end());
    // Entries of pairs that are no candidates may hold ranks from an earlier call, so read this
    // through candidates only.
    out.resize(pairs.size());
    uint32_t r = 0;
    for (size_t j = 0; j < by_point.size(); ++j) {
        if (j > 0 && by_point[j].first != by_point[j - 1].first)
            ++r;
        out[by_point[j].second] = r;
    }
    // There are at most as many ranks as candidates, so this size covers every rank.
    used.assign(by_point.size(), 0);
}

int one_to_one_pairs::select(const std::vector<correspondence>& pairs, const float* error,
                             unsigned char* keep)
{
    candidates.clear();
    for (uint32_t i = 0; i < pairs.size(); ++i)
        if (keep[i])
            candidates.push_back(i);
    rank(pairs, true, frame_rank, frame_used);
    rank(pairs, false, model_rank, model_used);
    std::sort(candidates.begin(), candidates.end(), [&](uint32_t a, uint32_t b) {
        if (pairs[a].score != pairs[b].score)
            return pairs[a].score > pairs[b].score;
        if (error[a] != error[b])
            return error[a] < error[b];
        // The index settles full ties, so the result does not depend on how std::sort orders equal
        // elements.
        return a < b;
    });
    int kept = 0;
    for (uint32_t i : candidates) {
        unsigned char& f = frame_used[frame_rank[i]];
        unsigned char& m = model_used[model_rank[i]];
        // A dropped pair leaves its other keypoint free. With scores 3, 2, 1 on (frame, model)
        // points (0,0), (1,0), (1,1), the second falls to model point 0, and the third is still
        // kept.
        if (f || m) {
            keep[i] = 0;
            continue;
        }
        f = m = 1;
        ++kept;
    }
    return kept;
}

void point_box::add(float u, float v)
{
    x0 = std::min(x0, u);
    y0 = std::min(y0, v);
    x1 = std::max(x1, u);
    y1 = std::max(y1, v);
}

bool plausible_homography(const float H[3][3], const point_box& extent, const point_box& inliers,
                          const homography_bounds& b)
{
    const float area = extent.area();
    // Written as a negation so that a NaN area is refused too.
    if (!(area > 0))
        return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(H[i][j]))
                return false;

    // Corners in image order (x right, y down): clockwise on screen.
    const double cx[4] = {extent.x0, extent.x1, extent.x1, extent.x0};
    const double cy[4] = {extent.y0, extent.y0, extent.y1, extent.y1};
    double qx[4], qy[4], w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = H[2][0] * cx[i] + H[2][1] * cy[i] + H[2][2];
    // The sign of H is free; the whole object must lie on one side of the horizon.
    const double sign = w[0] < 0 ? -1.0 : 1.0;
    double wmin = 1e300, wmax = 0;
    for (int i = 0; i < 4; ++i) {
        const double wi = sign * w[i];
        if (!(wi > 1e-9))
            return false;
        wmin = std::min(wmin, wi);
        wmax = std::max(wmax, wi);
        // Dividing by the signed w[i] cancels the sign of H, so H and -H give the same corner.
        qx[i] = (H[0][0] * cx[i] + H[0][1] * cy[i] + H[0][2]) / w[i];
        qy[i] = (H[1][0] * cx[i] + H[1][1] * cy[i] + H[1][2]) / w[i];
    }
    if (wmax > b.max_depth_ratio * wmin)
        return false;

    // Convex with the extent's orientation: every turn goes the same way as
    // the extent's own, so no fold and no mirror.
    double mapped = 0;
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4, k = (i + 2) % 4;
        // Cross product of two successive edges. Zero, from three corners in line, is refused as
        // well.
        const double turn = (qx[j] - qx[i]) * (qy[k] - qy[j]) - (qy[j] - qy[i]) * (qx[k] - qx[j]);
        if (!(turn > 0))
            return false;
        // Shoelace sum, which adds up to twice the mapped area. A scale of 9 on both axes gives a
        // ratio of 81, above the default bound of 64.
        mapped += qx[i] * qy[j] - qx[j] * qy[i];
    }
    const double ratio = 0.5 * mapped / area;
    if (!(ratio >= b.min_area_ratio && ratio <= b.max_area_ratio))
        return false;
    return inliers.area() >= b.min_inlier_cover * area;
}

namespace {

// Centre and scale that bring points to mean distance sqrt 2 from the origin,
// so that the normal equations stay well conditioned in pixels of any range.
struct centred {
    double cx = 0, cy = 0, s = 1;
    // Sums start from the member defaults, so call this once per object, with n above 0.
    bool set(const float* p, int n)
    {
        for (int i = 0; i < n; ++i) {
            cx += p[2 * i];
            cy += p[2 * i + 1];
        }
        cx /= n;
        cy /= n;
        double d = 0;
        for (int i = 0; i < n; ++i)
            d += std::hypot(p[2 * i] - cx, p[2 * i + 1] - cy);
        // All points coincide: there is no spread to scale by.
        if (!(d > 0))
            return false;
        s = std::sqrt(2.0) * n / d;
        return true;
    }
};

// The derivatives of the mapped point by the eight entries of h (h[8] = 1).
void point_jacobian(const cv::Matx33d& h, double x, double y, cv::Matx<double, 2, 8>& J)
{
    // Takes h(2, 2) as 1, so the caller has to normalise first.
    const double iw = 1 / (h(2, 0) * x + h(2, 1) * y + 1);
    const double u = (h(0, 0) * x + h(0, 1) * y + h(0, 2)) * iw, v = (h(1, 0) * x + h(1, 1) * y + h(1, 2)) * iw;
    const double a = x * iw, b = y * iw;
    J = cv::Matx<double, 2, 8>(a, b, iw, 0, 0, 0, -u * a, -u * b, 0, 0, 0, a, b, iw, -v * a, -v * b);
}

}

float corner_deviation(const float H[3][3], const point_box& extent, const float* model, const float* frame, int n,
                       float min_error)
{
    const float infinite = std::numeric_limits<float>::infinity();
    centred m, f;
    // Four pairs leave 2n - 8 = 0 degrees of freedom. This test comes first because set divides by
    // n.
    if (n <= 4 || extent.empty() || !m.set(model, n) || !f.set(frame, n))
        return infinite;
    const cv::Matx33d h(H[0][0], H[0][1], H[0][2], H[1][0], H[1][1], H[1][2], H[2][0], H[2][1], H[2][2]);
    // H in centred units: frame centring after H after the model's undone.
    const cv::Matx33d tm_inv(1 / m.s, 0, m.cx, 0, 1 / m.s, m.cy, 0, 0, 1),
        tf(f.s, 0, -f.s * f.cx, 0, f.s, -f.s * f.cy, 0, 0, 1);
    cv::Matx33d hn = tf * h * tm_inv;
    // A vanishing last entry cannot be scaled to 1, which the Jacobian needs.
    if (!(std::fabs(hn(2, 2)) > 1e-12))
        return infinite;
    hn *= 1 / hn(2, 2);

    // Normal equations of the fit, and the points' error about H.
    cv::Matx<double, 8, 8> jtj = cv::Matx<double, 8, 8>::zeros();
    cv::Matx<double, 2, 8> J;
    double squared = 0;
    for (int i = 0; i < n; ++i) {
        const double x = model[2 * i], y = model[2 * i + 1];
        const double w = h(2, 0) * x + h(2, 1) * y + h(2, 2);
        // Residuals are taken with the original H, hence in frame pixels.
        const double du = (h(0, 0) * x + h(0, 1) * y + h(0, 2)) / w - frame[2 * i];
        const double dv = (h(1, 0) * x + h(1, 1) * y + h(1, 2)) / w - frame[2 * i + 1];
        squared += du * du + dv * dv;
        point_jacobian(hn, m.s * (x - m.cx), m.s * (y - m.cy), J);
        jtj += J.t() * J;
    }
    // Eight entries fitted to 2n coordinates leave 2n - 8 to measure the error.
    const double error = std::max(std::sqrt(squared / (2 * n - 8)), double(min_error)) * f.s;
    bool ok = false;
    const cv::Matx<double, 8, 8> covariance = jtj.inv(cv::DECOMP_CHOLESKY, &ok);
    // The inverse fails when the points do not determine all eight entries, as when they lie on
    // one line.
    if (!ok)
        return infinite;

    const double cx[4] = {extent.x0, extent.x1, extent.x1, extent.x0};
    const double cy[4] = {extent.y0, extent.y0, extent.y1, extent.y1};
    double worst = 0;
    for (int i = 0; i < 4; ++i) {
        point_jacobian(hn, m.s * (cx[i] - m.cx), m.s * (cy[i] - m.cy), J);
        // Carries the covariance of the entries over to the corner. The diagonal sum is its
        // variance in x plus that in y, for unit point error.
        const cv::Matx22d c = J * covariance * J.t();
        worst = std::max(worst, c(0, 0) + c(1, 1));
    }
    // Dividing by the frame scale turns centred units back into pixels.
    const double deviation = error * std::sqrt(worst) / f.s;
    return std::isfinite(deviation) ? float(deviation) : infinite;
}
