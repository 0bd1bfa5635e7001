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
    const float own = worth[size_t(cy * cols + cx)];
    if (own >= min_worth * best)
        return true;
    // A cell no find had inliers in counts when one next to it does: the
    // points of a plane are sparse, and move a little between views. One
    // whose inliers faded does not: a plane the finds left.
    if (own > 0)
        return false;
    for (int y = std::max(0, cy - 1); y <= std::min(rows - 1, cy + 1); ++y)
        for (int x = std::max(0, cx - 1); x <= std::min(cols - 1, cx + 1); ++x)
            if (worth[size_t(y * cols + x)] >= min_worth * best)
                return true;
    return false;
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
