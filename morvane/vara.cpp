#include "morvane/vara.h"

#include "morvane/distortion.h"
#include "morvane/frame_team.h"
#include "morvane/massert.h"
#include "morvane/vara_avx2.h"
#include "morvane/vara_walk.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace {

using namespace morvane::circle_test;

// Responses of the pixels [x0, x1) of one row. Sixteen pixels at a time, two
// tests rule out most pixels before the walk: the horizontal pair within the
// tolerance, and a necessary condition of the walk, which checks every point k
// of the first half against point k + opp + 1: a similar point must face a
// bright or dark one there, a bright one must not face a dark one, and a dark
// one not a bright one. The walk runs on the few pixels left.
void scan_row(const unsigned char* row, short* out, int x0, int x1, const short* d, int nb, int R, int t)
{
    int x = x0;
    if (t >= 1 && t <= 254 && morvane::simd::wide())
        x = morvane::avx2::scan_row(row, out, x, x1, d, nb, R, t);
#if CV_SIMD128
    if (t >= 1 && t <= 254) {
        const int opp = nb / 2;
        // Saturated bounds classify exactly as the signed ones would.
        const cv::v_uint8x16 vt = cv::v_setall_u8((unsigned char)t);
        const cv::v_uint8x16 vt1 = cv::v_setall_u8((unsigned char)(t - 1));
        const cv::v_int16x8 zero = cv::v_setzero_s16();
        for (; x + 16 <= x1; x += 16) {
            const unsigned char* p = row + x;
            const cv::v_uint8x16 c = cv::v_load(p);
            const cv::v_uint8x16 hi = c + vt, lo = c - vt;
            const cv::v_uint8x16 in_hi = c + vt1, in_lo = c - vt1;
            const cv::v_uint8x16 right = cv::v_load(p + R), left = cv::v_load(p - R);
            cv::v_uint8x16 reject = (right >= in_lo) & (right <= in_hi) & (left >= in_lo) & (left <= in_hi);
            for (int k = 0; k <= opp && !cv::v_check_all(reject); ++k) {
                const cv::v_uint8x16 a = cv::v_load(p + d[k]), b = cv::v_load(p + d[k + opp + 1]);
                const cv::v_uint8x16 a_bright = a > hi, a_dark = lo > a, b_bright = b > hi, b_dark = lo > b;
                reject |= (a_bright & b_dark) | (a_dark & b_bright) | ~(a_bright | a_dark | b_bright | b_dark);
            }
            cv::v_store(out + x, zero);
            cv::v_store(out + x + 8, zero);
            for (unsigned walk = ~(unsigned)cv::v_signmask(reject) & 0xffff; walk; walk &= walk - 1) {
                const int i = __builtin_ctz(walk);
                const int centre = p[i];
                out[x + i] = (short)perform_one_point(p + i, d, nb, centre, centre - t, centre + t);
            }
        }
    }
#endif
    for (; x < x1; ++x) {
        const int c = row[x], lo = c - t, hi = c + t;
        const int right = row[x + R], left = row[x - R];
        if (right > lo && right < hi && left > lo && left < hi)
            out[x] = 0;
        else
            out[x] = (short)perform_one_point(row + x, d, nb, c, lo, hi);
    }
}

// Whether no response of the (2R+1) x (2R+1) window centred at s is greater
// than r (r > 0) or less than r (r < 0).
bool window_extremum(const short* s, ptrdiff_t sstep, int R, int r)
{
    const int w = 2 * R + 1;
#if CV_SIMD128
    if (w >= 8) {
        const cv::v_int16x8 vr = cv::v_setall_s16((short)r);
        // From the middle row out: a stronger neighbour is most often close.
        for (int i = 0; i <= 2 * R; ++i) {
            const int dy = i & 1 ? (i + 1) / 2 : -(i / 2);
            const short* row = s + dy * sstep - R;
            cv::v_int16x8 beyond = cv::v_setzero_s16();
            // Rows of any width in vectors of 8, the last one moved back to end
            // at the window's edge.
            for (int x = 0;; x += 8) {
                const int at = std::min(x, w - 8);
                const cv::v_int16x8 v = cv::v_load(row + at);
                beyond |= r > 0 ? v > vr : v < vr;
                if (at == w - 8)
                    break;
            }
            if (cv::v_check_any(beyond))
                return false;
        }
        return true;
    }
#endif
    for (int dy = -R; dy <= R; ++dy) {
        const short* row = s + dy * sstep;
        for (int dx = -R; dx <= R; ++dx)
            if (r > 0 ? row[dx] > r : row[dx] < r)
                return false;
    }
    return true;
}

// nb * c - sum of the circle, without the test.
int circle_contrast(const unsigned char* centre, const short* d, int nb)
{
    int sum = 0;
    for (int k = 0; k < nb; ++k)
        sum += centre[d[k]];
    return nb * centre[0] - sum;
}

// Strict order of candidates: best score first; equal scores in the order of
// the scan (coarser level first, then row, then column), as a stable sort of
// the candidate lists would give, but without its scratch allocation.
bool better(const keypoint& a, const keypoint& b)
{
    if (a.score != b.score)
        return a.score > b.score;
    if (a.scale != b.scale)
        return a.scale > b.scale;
    if (a.v != b.v)
        return a.v < b.v;
    return a.u < b.u;
}

// The rows and columns scanned for a radius: inside the image by R + 1 on the
// left and top and by R + 2 on the right and bottom.
cv::Rect scan_region(const cv::Mat& im, const cv::Mat& scores, int r)
{
    int x0 = r + 1, y0 = r + 1;
    int x1 = std::min(im.cols, scores.cols) - r - 2;
    int y1 = std::min(im.rows, scores.rows) - r - 2;
    if (x1 <= x0 || y1 <= y0)
        return cv::Rect();
    return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

// Responses of the rows [y0, y1) of the scanned region of im into scores,
// with the circle d of nb points for im's row step.
void scan_rows(const cv::Mat& im, cv::Mat& scores, const short* d, int nb, int R, int tau, int y0, int y1)
{
    const cv::Rect region = scan_region(im, scores, R);
    y0 = std::max(y0, region.y);
    y1 = std::min(y1, region.y + region.height);
    for (int y = y0; y < y1; ++y)
        scan_row(im.ptr<unsigned char>(y), scores.ptr<short>(y), region.x, region.x + region.width, d, nb, R, tau);
}

// The local extrema of the responses in the rows [y0, y1) of the scanned
// region, appended to out in scan order.
void local_maxima(const cv::Mat& im, const cv::Mat& scores, int R, int min_neighbours, int scale, int y0, int y1,
                  std::vector<keypoint>& out)
{
    const cv::Rect region = scan_region(im, scores, R);
    y0 = std::max(y0, region.y);
    y1 = std::min(y1, region.y + region.height);
    const int x_end = region.x + region.width;
    const ptrdiff_t sstep = (ptrdiff_t)scores.step1();

    for (int y = y0; y < y1; ++y) {
        const short* row = scores.ptr<short>(y);
        for (int x = region.x; x < x_end;) {
#if CV_SIMD128
            // Over a run of weak responses the scan looks at every other
            // pixel: sixteen at a time, to the first of those that is not weak.
            const cv::v_int16x8 two = cv::v_setall_s16(2), minus_two = cv::v_setall_s16(-2);
            for (; x + 16 <= x_end; x += 16) {
                const cv::v_int16x8 p = cv::v_load(row + x), q = cv::v_load(row + x + 8);
                const unsigned strong =
                    unsigned(cv::v_signmask(cv::v_pack((p > two) | (p < minus_two), (q > two) | (q < minus_two)))) &
                    0x5555u;
                if (strong) {
                    x += __builtin_ctz(strong);
                    break;
                }
            }
            if (x >= x_end)
                break;
#endif
            const int r = row[x];
            if (r >= -2 && r <= 2) {
                x += 2;
                continue;
            }
            const short* s = row + x;
            // At least min_neighbours of the 8 neighbours respond.
            int neighbours = (s[-1] != 0) + (s[1] != 0) + (s[-sstep - 1] != 0) + (s[-sstep] != 0) +
                             (s[-sstep + 1] != 0) + (s[sstep - 1] != 0) + (s[sstep] != 0) + (s[sstep + 1] != 0);
            const bool extremum = neighbours >= min_neighbours && window_extremum(s, sstep, R, r);
            if (!extremum) {
                ++x;
                continue;
            }
            out.emplace_back();
            keypoint& k = out.back();
            k.u = (float)x;
            k.v = (float)y;
            k.scale = scale;
            k.score = (float)std::abs(r);
            x += R;
        }
    }
}

// Sub-pixel refinement of p by the responses around it in scores, computed
// on im with the circle d of nb points for im's row step.
void refine(const cv::Mat& im, const cv::Mat& scores, const short* d, int nb, int R, keypoint* p)
{
    const int px = (int)p->u, py = (int)p->v;
    if (!(R < px && px < scores.cols - R && R < py && py < scores.rows - R))
        return;
    MORVANE_ASSERT(px>0 && px<(im.cols-1));
    MORVANE_ASSERT(py>0 && py<(im.rows-1));

    float M[3][3];
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            M[row][col] = scores.at<short>(py + row - 1, px + col - 1);
            // Rejected neighbours count with their plain contrast.
            if (M[row][col] == 0)
                M[row][col] = (float)circle_contrast(im.ptr<unsigned char>(py + row - 1) + px + col - 1, d, nb);
        }

    const float gx = -(M[1][2] - M[1][0]) / 2;
    const float gy = -(M[2][1] - M[0][1]) / 2;
    const float hxx = M[1][0] - 2 * M[1][1] + M[1][2];
    const float hyy = M[0][1] - 2 * M[1][1] + M[2][1];
    const float hxy = (M[0][0] - M[0][2] - M[2][0] + M[2][2]) / 4;
    const float det = hxx * hyy - hxy * hxy;
    if (det == 0) {
        // No peak to fit: the score stays, the position moves as for an
        // offset out of range.
        p->u += 0.5f;
        p->v += 0.5f;
        return;
    }
    const float inv = 1 / det;
    const float dx = hyy * inv * gx - hxy * inv * gy;
    const float dy = -hxy * inv * gx + hxx * inv * gy;
    p->score += 0.5f * (gx * dx + gy * dy);
    p->u += (dx >= -1 && dx <= 1) ? dx : 0.5f;
    p->v += (dy >= -1 && dy <= 1) ? dy : 0.5f;
}

int smoothing_kernel(int radius)
{
    return radius > 6 ? 7 : (radius > 4 ? 5 : 3);
}

}

const morvane::circle_test::circle_walk morvane::circle_test::walk_tables;

vara::vara(int width, int height)
    : minimal_neighbor_number(3), width(width), height(height), radius(3), tau(4),
      use_bins(true), bins_u(4), bins_v(4), use_subpixel(false),
      scores(height, width, CV_16SC1, cv::Scalar(0)), filtered(height, width, CV_8UC1),
      own_dirs(new short[20][1024]()), own_dirs_nb(new int[20]()), own_step(filtered.step)
{
    dirs = own_dirs.get();
    dirs_nb = own_dirs_nb.get();
    dirs_step = &own_step;
    build_tables(dirs, dirs_nb, own_step);
}

vara::~vara() {}

void vara::build_tables(short (*d)[1024], int* nb, size_t step)
{
    for (int r = 1; r < 20; ++r)
        precompute_directions(step, d[r], &nb[r], r);
}

void vara::fit_tables(size_t step)
{
    if (*dirs_step == step)
        return;
    build_tables(dirs, dirs_nb, step);
    *dirs_step = step;
}

void vara::precompute_directions(size_t step, short* d, int* nb, int r)
{
    auto s = [r](int t) { return std::sqrt(double(r * r - t * t)); };
    auto up = [&](int t) { return (int)(0.5 + s(t)); };
    auto down = [&](int t) { return (int)(-0.5 - s(t)); };
    // Offsets that do not fit 16 bits are left 0; a scan with that radius and
    // step is refused before any is read.
    bool fits = step <= max_step(r);
    int n = 0;
    auto emit = [&](int px, int py) { d[n++] = fits ? (short)((long)step * py + px) : 0; };

    int x = r, y = 0;
    while (y < x) { x = up(y); emit(x, y); ++y; }
    --x;
    while (x < y && x >= 0) { y = up(x); emit(x, y); --x; }
    while (-x < y) { y = up(x); emit(x, y); --x; }
    --y;
    while (y >= 0) { x = down(y); emit(x, y); --y; }
    while (y > x) { x = down(y); emit(x, y); --y; }
    ++x;
    while (x <= 0) { y = down(x); emit(x, y); ++x; }
    while (-y > x) { y = down(x); emit(x, y); ++x; }
    ++y;
    while (y < 0) { x = up(y); emit(x, y); ++y; }

    d[n] = d[0];
    d[n + 1] = d[1];
    *nb = n;
}

void vara::reserve_tmp_arrays()
{
    if (use_bins) {
        for (int i = 0; i < bins_u; ++i)
            for (int j = 0; j < bins_v; ++j) {
                bins[i][j].clear();
                bins[i][j].reserve(1000);
            }
    } else {
        tmp_points.clear();
        tmp_points.reserve(10000);
    }
}

void vara::raw_detect(const cv::Mat& im)
{
    const int R = radius;
    MORVANE_ASSERT(im.step <= vara::max_step(R));
    fit_tables(im.step);
    const short* d = dirs[R];
    const int nb = dirs_nb[R];
    const int t = tau;
    const cv::Rect region = scan_region(im, scores, R);
    const int y_end = region.y + region.height;
    const int x_end = region.x + region.width;

    // Rows are independent: each writes only its own row of scores.
#pragma omp parallel for schedule(static) if (region.height > 1024 && !omp_in_parallel())
    for (int y = region.y; y < y_end; ++y)
        scan_row(im.ptr<unsigned char>(y), scores.ptr<short>(y), region.x, x_end, d, nb, R, t);
}

void vara::keep_candidates(const std::vector<keypoint>& found, unsigned w, unsigned h)
{
    for (const keypoint& k : found) {
        if (use_bins) {
            // Positions are whole pixels: the bin of the scan.
            const unsigned x = (unsigned)k.u, y = (unsigned)k.v;
            unsigned bu = std::min((unsigned)bins_u * x / w, (unsigned)bins_u - 1);
            unsigned bv = std::min((unsigned)bins_v * y / h, (unsigned)bins_v - 1);
            std::vector<keypoint>& bin = bins[bu][bv];
            if (bin.size() <= 999)
                bin.push_back(k);
        } else {
            tmp_points.push_back(k);
        }
    }
}

int vara::get_local_maxima(const cv::Mat& im, int R, float scale)
{
    found.clear();
    local_maxima(im, scores, R, minimal_neighbor_number, (int)scale, 0, im.rows, found);
    keep_candidates(found, scores.cols, scores.rows);
    return (int)found.size();
}

int vara::pick_best_points(keypoint* points, unsigned max)
{
    unsigned n = 0;
    if (use_bins) {
        const unsigned quota = max / (unsigned)(bins_u * bins_v);
        // Each bin sorted on its own, on any thread of a pipelined frame call.
        morvane::parallel_ranges(bins_u * bins_v, 1, [&](int b, int e) {
            for (int c = b; c < e; ++c) {
                std::vector<keypoint>& bin = bins[c / bins_v][c % bins_v];
                std::partial_sort(bin.begin(), bin.begin() + std::min<size_t>(quota, bin.size()), bin.end(), better);
            }
        });
        for (int i = 0; i < bins_u; ++i)
            for (int j = 0; j < bins_v; ++j) {
                const std::vector<keypoint>& bin = bins[i][j];
                const size_t k = std::min<size_t>(quota, bin.size());
                for (size_t m = 0; m < k; ++m)
                    points[n++] = bin[m];
            }
        return (int)n;
    }
    if (tmp_points.empty())
        return 0;
    const size_t k = std::min<size_t>(tmp_points.size(), max);
    std::partial_sort(tmp_points.begin(), tmp_points.begin() + k, tmp_points.end(), better);
    while (n < k && tmp_points[n].score > 5) {
        points[n] = tmp_points[n];
        ++n;
    }
    return (int)n;
}

void vara::subpix_refine(const cv::Mat& im, keypoint* p)
{
    const int R = radius;
    const int px = (int)p->u, py = (int)p->v;
    if (!(R < px && px < scores.cols - R && R < py && py < scores.rows - R))
        return;
    MORVANE_ASSERT(im.step <= vara::max_step(R));
    fit_tables(im.step);
    refine(im, scores, dirs[R], dirs_nb[R], R, p);
}

bool vara::double_check(const cv::Mat& im, int x, int y, const short* d, unsigned char nb) const
{
    const unsigned char* centre = im.ptr<unsigned char>(y) + x;
    const int c = centre[0], lo = c - tau, hi = c + tau;
    auto inside = [&](int k) { return centre[d[k]] > lo && centre[d[k]] < hi; };
    for (int dist = nb / 2 - 2; dist <= nb / 2 + 2; ++dist)
        for (int i = 0; i < nb - dist; ++i)
            if (inside(i) && inside(i + dist))
                return false;
    return true;
}

int vara::detect(const cv::Mat& im, keypoint* points, int max, const cv::Mat& smoothed)
{
    const cv::Mat* src = &smoothed;
    if (smoothed.empty()) {
        int k = smoothing_kernel(radius);
        cv::GaussianBlur(im, filtered, cv::Size(k, k), 0, 0, cv::BORDER_REPLICATE);
        src = &filtered;
    }
    reserve_tmp_arrays();
    raw_detect(*src);
    get_local_maxima(im, radius, 0);
    int n = pick_best_points(points, max < 0 ? 0 : max);
    if (use_subpixel)
        for (int i = 0; i < n; ++i)
            subpix_refine(*src, &points[i]);
    return n;
}

int vara::static_detect(const cv::Mat& im, keypoint* points, int max, int radius, int tau)
{
    vara detector(im.cols, im.rows);
    detector.set_radius(radius);
    detector.set_tau(tau);
    return detector.detect(im, points, max);
}

pyr_vara::pyr_vara(int width, int height, int nbLev) : vara(width, height), distortion(0)
{
    // The per-level arrays are fixed.
    MORVANE_ASSERT(nbLev >= 1 && nbLev <= pyr_vara::max_levels);
    score_pyramid.reset(new PyrImage(scores, nbLev, false));
    for (int i = 0; i < max_levels; ++i) {
        level_dirs[i] = 0;
        level_dirs_nb[i] = 0;
        level_dirs_step[i] = 0;
        level_steps[i] = 0;
    }
    level_dirs[0] = dirs;
    level_dirs_nb[0] = dirs_nb;
    level_dirs_step[0] = dirs_step;
    for (int i = 1; i < nbLev; ++i) {
        cv::Mat& level = score_pyramid->images[i];
        level.setTo(cv::Scalar(0));
        level_dirs_own[i].reset(new short[20][1024]());
        level_dirs_nb_own[i].reset(new int[20]());
        level_dirs[i] = level_dirs_own[i].get();
        level_dirs_nb[i] = level_dirs_nb_own[i].get();
        // The row step of an 8-bit level image: cv::Mat rows are not padded.
        level_steps[i] = (size_t)level.cols;
        level_dirs_step[i] = &level_steps[i];
        build_tables(level_dirs[i], level_dirs_nb[i], level_steps[i]);
    }
}

pyr_vara::~pyr_vara()
{
    // Back to the base's own tables, which the base releases.
    select_level(0);
}

void pyr_vara::select_level(int level)
{
    scores = score_pyramid->images[level];
    dirs = level_dirs[level];
    dirs_nb = level_dirs_nb[level];
    dirs_step = level_dirs_step[level];
}

int pyr_vara::detect(PyrImage* pim, keypoint* points, int max)
{
    // Only pyramids of the detector's own size and depth match its tables
    // and score images.
    MORVANE_ASSERT(pim->nbLev <= score_pyramid->nbLev);
    MORVANE_ASSERT(pim->images[0].cols == width && pim->images[0].rows == height);
    reserve_tmp_arrays();
    const int R = radius;
    // Strips of rows, coarsest level first and each level from the top: the
    // order of the scan, in which the candidates are kept.
    strips.clear();
    for (int level = pim->nbLev - 1; level >= 0; --level) {
        const cv::Mat& im = pim->images[level];
        select_level(level);
        MORVANE_ASSERT(im.step <= vara::max_step(R));
        fit_tables(im.step);
        const cv::Rect region = scan_region(im, scores, R);
        for (int y = region.y; y < region.y + region.height; y += strip_rows)
            strips.push_back(strip{level, y, std::min(y + strip_rows, region.y + region.height)});
    }
    if (strip_points.size() < strips.size())
        strip_points.resize(strips.size());
    const int nb_strips = (int)strips.size();

    if (morvane::frame_team::for_this_thread()) {
        morvane::parallel_ranges(nb_strips, 1, [&](int b, int e) {
            for (int i = b; i < e; ++i)
                scan_rows(pim->images[strips[i].level], score_pyramid->images[strips[i].level],
                          level_dirs[strips[i].level][R], level_dirs_nb[strips[i].level][R], R, tau, strips[i].y0,
                          strips[i].y1);
        });
    } else {
        // Alone, a level taller than 1024 rows is shared among OpenMP threads.
        for (int level = pim->nbLev - 1; level >= 0; --level) {
            select_level(level);
            raw_detect(pim->images[level]);
        }
    }
    // A strip's maxima read the responses of the rows around it: all are done.
    morvane::parallel_ranges(nb_strips, 1, [&](int b, int e) {
        for (int i = b; i < e; ++i) {
            const strip& st = strips[i];
            strip_points[i].clear();
            local_maxima(pim->images[st.level], score_pyramid->images[st.level], R, minimal_neighbor_number, st.level,
                         st.y0, st.y1, strip_points[i]);
        }
    });
    for (int i = 0; i < nb_strips; ++i) {
        const cv::Mat& sc = score_pyramid->images[strips[i].level];
        keep_candidates(strip_points[i], sc.cols, sc.rows);
    }
    int n = pick_best_points(points, max < 0 ? 0 : max);
    // The tables of every level fit its image: refinement only reads.
    morvane::parallel_ranges(n, 64, [&](int b, int e) {
        for (int i = b; i < e; ++i) {
            keypoint& k = points[i];
            refine(pim->images[k.scale], score_pyramid->images[k.scale], level_dirs[k.scale][R],
                   level_dirs_nb[k.scale][R], R, &k);
            place_in_level0(k);
        }
    });
    select_level(0);
    return n;
}

void pyr_vara::place_in_level0(keypoint& k) const
{
    if (distortion) {
        float out[2];
        undistort(k.u * float(1 << k.scale), k.v * float(1 << k.scale), out, *distortion);
        k.level0_u = out[0];
        k.level0_v = out[1];
    } else {
        k.level0_u = PyrImage::convCoordf(k.u, k.scale, 0);
        k.level0_v = PyrImage::convCoordf(k.v, k.scale, 0);
    }
}

int pyr_vara::pyramidBlurDetect(const cv::Mat& im, keypoint* points, int max, PyrImage* caller_pim)
{
    MORVANE_ASSERT(im.channels() == 1);
    PyrImage* pim = caller_pim;
    if (!pim) {
        if (blur_pyramid && blur_pyramid->images[0].size() != im.size())
            blur_pyramid.reset();
        if (!blur_pyramid)
            blur_pyramid.reset(new PyrImage(cv::Mat(im.size(), CV_8UC1), score_pyramid->nbLev, false));
        pim = blur_pyramid.get();
    } else {
        MORVANE_ASSERT(im.cols == caller_pim->images[0].cols);
    }
    int k = smoothing_kernel(radius);
    cv::GaussianBlur(im, pim->images[0], cv::Size(k, k), 0, 0, cv::BORDER_REPLICATE);
    pim->build();
    return detect(pim, points, max);
}

void pyr_vara::stat_points(const keypoint* points, int n) const
{
    for (int i = 0; i < score_pyramid->nbLev; ++i) {
        int count = 0;
        for (int j = 0; j < n; ++j)
            count += points[j].scale == i;
        std::cout << "Level " << i << ": " << count << " keypoints (" << float(count * 100) / n << "%)\n";
    }
}

void pyr_vara::cmp_orientation(const PyrImage* pim, keypoint* points, int n)
{
    for (int i = 0; i < n; ++i) {
        keypoint& k = points[i];
        int level, x, y;
        if (k.scale < pim->nbLev - 1) {
            level = k.scale + 1;
            x = cvRound(k.u / 2);
            y = cvRound(k.v / 2);
        } else {
            level = k.scale;
            x = cvRound(k.u);
            y = cvRound(k.v);
        }
        const cv::Mat& im = pim->images[level];
        auto I = [&](int px, int py) { return (float)im.at<unsigned char>(py, px); };
        k.orientation = atan2f(I(x, y - 2) - I(x, y + 2), I(x + 2, y) - I(x - 2, y));
    }
}
