#include "morvane/found_region.h"

#include <algorithm>
#include <cmath>

void found_region::reset(const point_box& extent)
{
    box = extent;
    cols = extent.empty() ? 0 : std::max(1, int(std::ceil((extent.x1 - extent.x0) / cell)) + 1);
    rows = extent.empty() ? 0 : std::max(1, int(std::ceil((extent.y1 - extent.y0) / cell)) + 1);
    worth.assign(size_t(cols) * size_t(rows), 0.0f);
    hit.assign(worth.size(), 0);
    best = 0;
    find_count = 0;
}

int found_region::index_of(float u, float v) const
{
    const int cx = std::min(cols - 1, std::max(0, int((u - box.x0) / cell)));
    const int cy = std::min(rows - 1, std::max(0, int((v - box.y0) / cell)));
    return cy * cols + cx;
}

void found_region::add_find(const float* points, int n)
{
    if (worth.empty())
        return;
    std::fill(hit.begin(), hit.end(), 0);
    for (int i = 0; i < n; ++i)
        hit[size_t(index_of(points[2 * i], points[2 * i + 1]))] = 1;
    best = 0;
    for (size_t c = 0; c < worth.size(); ++c) {
        worth[c] = worth[c] * fade + float(hit[c]);
        best = std::max(best, worth[c]);
    }
    ++find_count;
}

bool found_region::counts(int cx, int cy) const
{
    const float least = min_worth * best;
    const float own = worth[size_t(cy * cols + cx)];
    if (own >= least)
        return true;
    // A cell no find had inliers in counts when it lies among cells that
    // count, most often a gap between the sparse points of the plane. One
    // whose inliers faded does not: a plane the finds left; nor one that
    // only borders the region.
    if (own > 0)
        return false;
    int around = 0;
    for (int y = cy - 1; y <= cy + 1; ++y)
        for (int x = cx - 1; x <= cx + 1; ++x)
            around += (x != cx || y != cy) && x >= 0 && y >= 0 && x < cols && y < rows &&
                      worth[size_t(y * cols + x)] >= least;
    return around >= 4;
}

bool found_region::holds(const float* points, int n) const
{
    if (worth.empty() || find_count < min_finds || n == 0)
        return true;
    int inside = 0;
    for (int i = 0; i < n; ++i) {
        const int c = index_of(points[2 * i], points[2 * i + 1]);
        inside += counts(c % cols, c / cols);
    }
    return float(inside) >= min_share * float(n);
}
