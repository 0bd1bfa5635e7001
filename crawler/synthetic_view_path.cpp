/*
 * Draws random quadrilaterals as views of an image and renders views blended between neighbouring
 * ones. generatePath takes the quadrilaterals' size from image, so image must be set before it
 * runs. The corners it stores lie around the origin, and getDstImSize shifts them in place to
 * start at (0, 0); it therefore belongs before genView, whose output begins at pixel (0, 0).
 * genView changes no member: it blends two entries, turns the blend into a homography and warps
 * the image with it.
 */
#include "crawler/synthetic_view_path.h"

#include "crawler/pic_randomizer.h"
#include "morvane/massert.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

void Corners::random_homography(float w, float h, float angle_min, float angle_max, float scale_min,
                                float scale_max, float dx, float dy)
{
    // Angle and scale are drawn before the corners; another order would give other views from the
    // same seed.
    const float angle = rand_range(angle_min, angle_max);
    const float scale = rand_range(scale_min, scale_max);

    // x is drawn before y, corner by corner.
    corner[0].x = rand_range(0, dx);
    corner[0].y = rand_range(0, dy);
    corner[1].x = rand_range(w - dx, w);
    corner[1].y = rand_range(0, dy);
    corner[2].x = rand_range(w - dx, w);
    corner[2].y = rand_range(h - dy, h);
    corner[3].x = rand_range(0, dx);
    corner[3].y = rand_range(h - dy, h);

    float cx = 0, cy = 0;
    for (const cv::Point2f& c : corner) {
        cx += c.x / 4;
        cy += c.y / 4;
    }
    const float cs = std::cos(angle), sn = std::sin(angle);
    for (cv::Point2f& c : corner) {
        // Taking the centroid away first makes the rotation turn about it. It is not added back,
        // which leaves the corners around the origin.
        float x = (c.x - cx) * scale;
        float y = (c.y - cy) * scale;
        c.x = cs * x - sn * y;
        c.y = sn * x + cs * y;
    }
}

void Corners::interpolate(const Corners& a, const Corners& b, float t)
{
    for (int i = 0; i < 4; ++i) {
        corner[i].x = a.corner[i].x * (1 - t) + b.corner[i].x * t;
        corner[i].y = a.corner[i].y * (1 - t) + b.corner[i].y * t;
    }
}

void Corners::get_min_max(float* min_x, float* min_y, float* max_x, float* max_y) const
{
    float lx = 1e8f, ly = 1e8f, hx = -1e8f, hy = -1e8f;
    for (const cv::Point2f& c : corner) {
        lx = std::min(lx, c.x);
        ly = std::min(ly, c.y);
        hx = std::max(hx, c.x);
        hy = std::max(hy, c.y);
    }
    if (min_x)
        *min_x = lx;
    if (min_y)
        *min_y = ly;
    if (max_x)
        *max_x = hx;
    if (max_y)
        *max_y = hy;
}

void Corners::fit_in_image(int* w, int* h)
{
    float lx, ly, hx, hy;
    get_min_max(&lx, &ly, &hx, &hy);
    for (cv::Point2f& c : corner) {
        c.x -= lx;
        c.y -= ly;
    }
    // Adding 7 and clearing the low three bits rounds up: a width of 101.6 becomes 101, then 108,
    // then 104.
    if (w)
        *w = (int(hx - lx) + 7) & ~7;
    if (h)
        *h = (int(hy - ly) + 7) & ~7;
}

void Corners::get_homography(cv::Mat& H, int w, int h) const
{
    MORVANE_ASSERT(H.rows == 3 && H.cols == 3 && H.type() == CV_32FC1);
    const float fw = float(w), fh = float(h);
    const cv::Point2f rect[4] = {{0, 0}, {fw, 0}, {fw, fh}, {0, fh}};
    // Four points: the plain least-squares fit is exact.
    cv::Mat fit = cv::findHomography(cv::Mat(4, 1, CV_32FC2, const_cast<cv::Point2f*>(corner)),
                                     cv::Mat(4, 1, CV_32FC2, const_cast<cv::Point2f*>(rect)), 0);
    // findHomography gives doubles, or an empty matrix when it finds no fit; then i == j writes
    // the identity.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            H.at<float>(i, j) = fit.empty() ? float(i == j) : float(fit.at<double>(i, j));
}

void SyntheticViewPath::generatePath(int n, float angle_min, float angle_max, float scale_min, float scale_max,
                                     float dx, float dy)
{
    path.clear();
    if (n < 2)
        return;
    path.reserve(n);
    for (int i = 0; i < n; ++i) {
        path.push_back(Corners());
        path.back().random_homography(float(image.cols), float(image.rows), angle_min, angle_max, scale_min,
                                      scale_max, dx, dy);
    }
}

void SyntheticViewPath::getDstImSize(int* w, int* h)
{
    int max_w = 0, max_h = 0;
    for (Corners& c : path) {
        int cw, ch;
        c.fit_in_image(&cw, &ch);
        max_w = std::max(max_w, cw);
        max_h = std::max(max_h, ch);
    }
    if (w)
        *w = max_w;
    if (h)
        *h = max_h;
}

bool SyntheticViewPath::genView(float t, cv::Mat& dst) const
{
    const int n = int(path.size());
    if (n < 2 || image.empty() || dst.empty())
        return false;
    // NaN goes to the start.
    if (!(t > 0))
        t = 0;
    if (t > 1)
        t = 1;
    // Entries 0 .. n-1 over [0, 1]: the segment from entry k to k + 1, both
    // inside the path even at t = 1.
    const float s = float(n - 1) * t;
    // With three entries, t = 0.75 gives s = 1.5, so k = 1 with weight 0.5. At t = 1, s = 2 is
    // held to k = 1 with weight 1, which is the last entry.
    const int k = std::min(int(s), n - 2);
    Corners blend;
    blend.interpolate(path[k], path[k + 1], s - float(k));

    float h[3][3];
    cv::Mat H(3, 3, CV_32FC1, h);
    blend.get_homography(H, image.cols, image.rows);
    // H already leads from view to image, so WARP_INVERSE_MAP keeps OpenCV from inverting it. View
    // pixels that fall outside the image become 0.
    cv::warpPerspective(image, dst, H, dst.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    return true;
}
