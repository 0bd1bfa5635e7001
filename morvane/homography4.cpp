// Built with -ffp-contract=off: the lane-wise inlier test and the scalar final
// pass must round alike, or the inliers written would not match the support.
#include "morvane/homography4.h"

#include "morvane/massert.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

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

// ---- least-squares fit ----

namespace {

// x' = s (x - cx), y' = s (y - cy): centroid at 0, mean distance sqrt(2).
struct normaliser {
    double s, cx, cy;

    bool set(const float* p, int stride, int n)
    {
        double sx = 0, sy = 0;
        for (int i = 0; i < n; ++i) {
            const float* q = row(i, p, stride);
            sx += q[0];
            sy += q[1];
        }
        cx = sx / n;
        cy = sy / n;
        double d = 0;
        for (int i = 0; i < n; ++i) {
            const float* q = row(i, p, stride);
            d += std::sqrt((q[0] - cx) * (q[0] - cx) + (q[1] - cy) * (q[1] - cy));
        }
        d /= n;
        s = std::sqrt(2.0) / d;
        if (!(d > 0) || !std::isfinite(s))
            return false;
        // Points on one line fix no homography: the smaller spread of the
        // normalised points (their mean squared distance is about 2) vanishes.
        double xx = 0, xy = 0, yy = 0;
        for (int i = 0; i < n; ++i) {
            const float* q = row(i, p, stride);
            xx += x(q) * x(q);
            xy += x(q) * y(q);
            yy += y(q) * y(q);
        }
        xx /= n;
        xy /= n;
        yy /= n;
        const double smaller = 0.5 * (xx + yy) - std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
        return smaller > 1e-6;
    }
    double x(const float* q) const { return s * (q[0] - cx); }
    double y(const float* q) const { return s * (q[1] - cy); }
};

// In place: the lower triangle of a positive definite m x m matrix becomes
// its Cholesky factor. False when it is not positive definite.
template <int m>
bool cholesky(double (&a)[m][m])
{
    for (int j = 0; j < m; ++j) {
        double d = a[j][j];
        for (int k = 0; k < j; ++k)
            d -= a[j][k] * a[j][k];
        if (!(d > 0))
            return false;
        a[j][j] = std::sqrt(d);
        for (int i = j + 1; i < m; ++i) {
            double v = a[i][j];
            for (int k = 0; k < j; ++k)
                v -= a[i][k] * a[j][k];
            a[i][j] = v / a[j][j];
        }
    }
    return true;
}

// Solves L L^T x = b with the factor of cholesky; b becomes x.
template <int m>
void cholesky_solve(const double (&l)[m][m], double (&b)[m])
{
    for (int i = 0; i < m; ++i) {
        for (int k = 0; k < i; ++k)
            b[i] -= l[i][k] * b[k];
        b[i] /= l[i][i];
    }
    for (int i = m - 1; i >= 0; --i) {
        for (int k = i + 1; k < m; ++k)
            b[i] -= l[k][i] * b[k];
        b[i] /= l[i][i];
    }
}

// The direct linear fit: the h (|h| = 1) that minimises |A h| over the two
// rows per pair of the linear equations, the eigenvector of A^T A with the
// smallest eigenvalue, by inverse iteration. Far below the next eigenvalue
// for any homography the points fix, it is found in a few steps.
bool direct_fit(const float* src, int src_stride, const float* dst, int dst_stride, int n, const normaliser& ns,
                const normaliser& nd, double h[9])
{
    // The rows are (p, 0, -u p) and (0, p, -v p) with p = (x, y, 1), so A^T A
    // is made of the sums of p p^T weighted by 1, u, v and u^2 + v^2.
    double w[4][6] = {};
    for (int i = 0; i < n; ++i) {
        const float* p = row(i, src, src_stride);
        const float* q = row(i, dst, dst_stride);
        const double x = ns.x(p), y = ns.y(p), u = nd.x(q), v = nd.y(q);
        const double pp[6] = {x * x, x * y, x, y * y, y, 1};
        const double k[4] = {1, u, v, u * u + v * v};
        for (int j = 0; j < 4; ++j)
            for (int e = 0; e < 6; ++e)
                w[j][e] += k[j] * pp[e];
    }
    auto block = [&](int j, int r, int c) {
        static const int at[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
        return w[j][at[r][c]];
    };
    double m[9][9] = {};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            m[r][c] = m[3 + r][3 + c] = block(0, r, c);
            m[6 + r][c] = m[c][6 + r] = -block(1, r, c);
            m[6 + r][3 + c] = m[3 + c][6 + r] = -block(2, r, c);
            m[6 + r][6 + c] = block(3, r, c);
        }
    double trace = 0;
    for (int j = 0; j < 9; ++j)
        trace += m[j][j];
    // A shift far below any eigenvalue but the smallest keeps exact data,
    // whose smallest eigenvalue is 0, factorisable.
    for (int j = 0; j < 9; ++j)
        m[j][j] += 1e-13 * trace;
    if (!cholesky(m))
        return false;
    for (int j = 0; j < 9; ++j)
        h[j] = 1;
    for (int it = 0; it < 8; ++it) {
        cholesky_solve(m, *reinterpret_cast<double(*)[9]>(h));
        double norm = 0;
        for (int j = 0; j < 9; ++j)
            norm += h[j] * h[j];
        norm = std::sqrt(norm);
        if (!(norm > 0) || !std::isfinite(norm))
            return false;
        for (int j = 0; j < 9; ++j)
            h[j] /= norm;
    }
    return true;
}

// The sum of the squared distances in normalised destination units for the
// eight parameters h (h[8] = 1), with J^T J and J^T r when jtj is given.
double transfer_error(const float* src, int src_stride, const float* dst, int dst_stride, int n,
                      const normaliser& ns, const normaliser& nd, const double h[8], double (*jtj)[8],
                      double* jtr)
{
    double err = 0;
    double abc[6] = {}, cross_u[3][2] = {}, cross_v[3][2] = {}, last[3] = {};
    double r_abc_u[3] = {}, r_abc_v[3] = {}, r_last[2] = {};
    for (int i = 0; i < n; ++i) {
        const float* p = row(i, src, src_stride);
        const float* q = row(i, dst, dst_stride);
        const double x = ns.x(p), y = ns.y(p), u = nd.x(q), v = nd.y(q);
        const double iw = 1 / (h[6] * x + h[7] * y + 1);
        const double pu = (h[0] * x + h[1] * y + h[2]) * iw, pv = (h[3] * x + h[4] * y + h[5]) * iw;
        const double ru = pu - u, rv = pv - v;
        err += ru * ru + rv * rv;
        if (!jtj)
            continue;
        // The Jacobian rows: (a, b, c, 0, 0, 0, -pu a, -pu b) and
        // (0, 0, 0, a, b, c, -pv a, -pv b), with (a, b, c) = (x, y, 1) / w.
        const double a = x * iw, b = y * iw, c = iw;
        const double g[3] = {a, b, c};
        abc[0] += a * a;
        abc[1] += a * b;
        abc[2] += a * c;
        abc[3] += b * b;
        abc[4] += b * c;
        abc[5] += c * c;
        for (int k = 0; k < 3; ++k) {
            cross_u[k][0] -= g[k] * pu * a;
            cross_u[k][1] -= g[k] * pu * b;
            cross_v[k][0] -= g[k] * pv * a;
            cross_v[k][1] -= g[k] * pv * b;
            r_abc_u[k] += g[k] * ru;
            r_abc_v[k] += g[k] * rv;
        }
        const double s2 = pu * pu + pv * pv;
        last[0] += s2 * a * a;
        last[1] += s2 * a * b;
        last[2] += s2 * b * b;
        const double rr = pu * ru + pv * rv;
        r_last[0] -= rr * a;
        r_last[1] -= rr * b;
    }
    if (jtj) {
        for (int j = 0; j < 8; ++j)
            for (int k = 0; k < 8; ++k)
                jtj[j][k] = 0;
        const double block[3][3] = {{abc[0], abc[1], abc[2]}, {abc[1], abc[3], abc[4]}, {abc[2], abc[4], abc[5]}};
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                jtj[j][k] = jtj[3 + j][3 + k] = block[j][k];
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 2; ++l) {
                jtj[k][6 + l] = jtj[6 + l][k] = cross_u[k][l];
                jtj[3 + k][6 + l] = jtj[6 + l][3 + k] = cross_v[k][l];
            }
        jtj[6][6] = last[0];
        jtj[6][7] = jtj[7][6] = last[1];
        jtj[7][7] = last[2];
        for (int k = 0; k < 3; ++k) {
            jtr[k] = r_abc_u[k];
            jtr[3 + k] = r_abc_v[k];
        }
        jtr[6] = r_last[0];
        jtr[7] = r_last[1];
    }
    return err;
}

}

bool fit_homography(const float* src, int src_stride, const float* dst, int dst_stride, int n, float H[3][3])
{
    normaliser ns, nd;
    if (n < 4 || !ns.set(src, src_stride, n) || !nd.set(dst, dst_stride, n))
        return false;
    double h9[9];
    if (!direct_fit(src, src_stride, dst, dst_stride, n, ns, nd, h9) || !(std::fabs(h9[8]) > 1e-12))
        return false;
    double h[8];
    for (int j = 0; j < 8; ++j)
        h[j] = h9[j] / h9[8];

    // Gauss-Newton, damped (Levenberg-Marquardt) only when a step would not
    // lower the error; it stops once a step no longer gains anything. Each
    // trial point is measured with its derivatives, which the next step needs
    // whenever the trial is taken.
    double jtj[8][8], jtr[8];
    double err = transfer_error(src, src_stride, dst, dst_stride, n, ns, nd, h, jtj, jtr);
    double lambda = 0;
    for (int it = 0, failed = 0; it < 20 && failed < 8 && std::isfinite(err) && err > 0; ++it) {
        double a[8][8], step[8];
        for (int j = 0; j < 8; ++j) {
            for (int k = 0; k < 8; ++k)
                a[j][k] = jtj[j][k];
            a[j][j] *= 1 + lambda;
            step[j] = -jtr[j];
        }
        if (!cholesky(a)) {
            lambda = lambda > 0 ? lambda * 10 : 1e-6;
            ++failed;
            continue;
        }
        cholesky_solve(a, step);
        double next[8], next_jtj[8][8], next_jtr[8];
        for (int j = 0; j < 8; ++j)
            next[j] = h[j] + step[j];
        double e = transfer_error(src, src_stride, dst, dst_stride, n, ns, nd, next, next_jtj, next_jtr);
        if (!(e < err)) {
            lambda = lambda > 0 ? lambda * 10 : 1e-6;
            ++failed;
            continue;
        }
        const bool done = err - e <= 1e-10 * err;
        std::memcpy(h, next, sizeof(h));
        std::memcpy(jtj, next_jtj, sizeof(jtj));
        std::memcpy(jtr, next_jtr, sizeof(jtr));
        err = e;
        lambda *= 0.1;
        failed = 0;
        if (done)
            break;
    }

    // Back to pixels: H = Td^-1 Hn Ts.
    const double hn[3][3] = {{h[0], h[1], h[2]}, {h[3], h[4], h[5]}, {h[6], h[7], 1}};
    const double ts[3][3] = {{ns.s, 0, -ns.s * ns.cx}, {0, ns.s, -ns.s * ns.cy}, {0, 0, 1}};
    const double td_inv[3][3] = {{1 / nd.s, 0, nd.cx}, {0, 1 / nd.s, nd.cy}, {0, 0, 1}};
    double t[3][3], out[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            t[i][j] = 0;
            for (int k = 0; k < 3; ++k)
                t[i][j] += hn[i][k] * ts[k][j];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            out[i][j] = 0;
            for (int k = 0; k < 3; ++k)
                out[i][j] += td_inv[i][k] * t[k][j];
        }
    if (!(std::fabs(out[2][2]) > 0))
        return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double v = out[i][j] / out[2][2];
            if (!std::isfinite(v))
                return false;
            H[i][j] = float(v);
        }
    return true;
}
