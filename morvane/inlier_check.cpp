#include "morvane/inlier_check.h"

#include <algorithm>
#include <cmath>

void one_to_one_pairs::rank(const std::vector<visual_object::correspondence>& pairs, bool frame,
                            std::vector<uint32_t>& out, std::vector<unsigned char>& used)
{
    by_point.clear();
    for (uint32_t i : candidates)
        by_point.emplace_back(frame ? static_cast<const void*>(pairs[i].frame_kpt)
                                    : static_cast<const void*>(pairs[i].obj_kpt),
                              i);
    std::sort(by_point.begin(), by_point.end());
    out.resize(pairs.size());
    uint32_t r = 0;
    for (size_t j = 0; j < by_point.size(); ++j) {
        if (j > 0 && by_point[j].first != by_point[j - 1].first)
            ++r;
        out[by_point[j].second] = r;
    }
    used.assign(by_point.size(), 0);
}

int one_to_one_pairs::select(const std::vector<visual_object::correspondence>& pairs, const float* error,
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
        return a < b;
    });
    int kept = 0;
    for (uint32_t i : candidates) {
        unsigned char& f = frame_used[frame_rank[i]];
        unsigned char& m = model_used[model_rank[i]];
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

point_box object_extent(const visual_object& o)
{
    point_box b;
    for (const db_keypoint& k : o.keypoints)
        b.add(k.u, k.v);
    return b;
}

bool plausible_homography(const float H[3][3], const point_box& extent, const point_box& inliers,
                          const homography_bounds& b)
{
    const float area = extent.area();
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
        const double turn = (qx[j] - qx[i]) * (qy[k] - qy[j]) - (qy[j] - qy[i]) * (qx[k] - qx[j]);
        if (!(turn > 0))
            return false;
        mapped += qx[i] * qy[j] - qx[j] * qy[i];
    }
    const double ratio = 0.5 * mapped / area;
    if (!(ratio >= b.min_area_ratio && ratio <= b.max_area_ratio))
        return false;
    return inliers.area() >= b.min_inlier_cover * area;
}
