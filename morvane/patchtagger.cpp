#include "morvane/patchtagger.h"

#include "morvane/massert.h"

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

float patch_tagger::_weight[patch_tagger::patch_side][patch_tagger::patch_side];

namespace {

const double two_pi = 2 * M_PI;
const float two_pi_f = 6.2831855f;

unsigned rand_range(unsigned n)
{
    return (unsigned)(n * drand48());
}

uint32_t to_weight(double w)
{
    return w > 0 ? (uint32_t)w : 0;
}

float* normalize_histogram(float* first, float* last)
{
    double norm = 0;
    for (float* p = first; p != last; ++p)
        norm += double(*p) * *p;
    float d = FLT_EPSILON + (float)std::sqrt(norm);
    for (float* p = first; p != last; ++p)
        *p /= d;
    return last;
}

}

patch_tagger::descriptor::descriptor()
    : total(0), norm_patch_mat(patch_side, patch_side, CV_32FC1, norm_patch)
{
}

patch_tagger::descriptor::descriptor(const descriptor& a)
    : norm_patch_mat(patch_side, patch_side, CV_32FC1, norm_patch)
{
    *this = a;
}

patch_tagger::descriptor& patch_tagger::descriptor::operator=(const descriptor& a)
{
    if (this == &a)
        return *this;
    std::memcpy(hist, a.hist, sizeof(hist));
    total = a.total;
    std::memcpy(orientation_hist, a.orientation_hist, sizeof(orientation_hist));
    orientation = a.orientation;
    std::memcpy(norm_patch, a.norm_patch, sizeof(norm_patch));
    return *this;
}

void patch_tagger::descriptor::array(float* dst) const
{
    std::memcpy(dst, norm_patch, sizeof(norm_patch));
}

float patch_tagger::descriptor::correl(const descriptor& other) const
{
    const float* a = &norm_patch[0][0];
    const float* b = &other.norm_patch[0][0];
    float ab = 0, aa = 0, bb = 0;
    for (int i = 0; i < patch_side * patch_side; ++i) {
        float x = a[i] - 0.5f, y = b[i] - 0.5f;
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return (float)(ab / (std::sqrt((double)aa) * std::sqrt((double)bb)));
}

patch_tagger::patch_tagger()
    : spatial(), gradient(), pairs(), mask_data()
{
}

patch_tagger* patch_tagger::singleton()
{
    // A function-local static is initialised once even when two threads
    // describe their first patch at the same time.
    static patch_tagger* t = [] {
        patch_tagger* p = new patch_tagger();
        p->precalc();
        return p;
    }();
    return t;
}

void patch_tagger::precalc()
{
    for (int dx = -255; dx <= 255; ++dx)
        for (int dy = -255; dy <= 255; ++dy) {
            gradient_entry& g = gradient[dy + 255][dx + 255];
            double a = std::atan2((double)dy, (double)dx) / two_pi;
            if (a < 0)
                a += 1;
            if (a >= 1)
                a -= 1;
            unsigned mag = (unsigned)std::floor(256 * std::sqrt((double)(dx * dx + dy * dy)));
            float f = (float)(0.5 + 16 * a);
            int fl = (int)std::floor(f);
            float fr = f - (float)fl;
            g.bin = (uint8_t)(fl % 16);
            if (fr > 0.5f) {
                g.bin2 = (uint8_t)((fl + 1) % 16);
                float frp = fr - 0.5f;
                g.w0 = to_weight((1.0f - frp) * (float)mag);
                g.w1 = to_weight(frp * (float)mag);
            } else {
                g.bin2 = (uint8_t)((fl + 15) % 16);
                g.w0 = to_weight((0.5 + fr) * (double)mag);
                g.w1 = to_weight((0.5f - fr) * (float)mag);
            }
        }

    mask = cv::Mat(patch_side, patch_side, CV_8UC1, mask_data);

    for (int r = 0; r < patch_side; ++r)
        for (int c = 0; c < patch_side; ++c) {
            float dx = (float)(c - 7), dy = (float)(r - 7);
            float t = (dx * dx + dy * dy) * 4 / 256;
            float g = (float)std::exp(-t * t * 1.8);
            _weight[r][c] = g;
            mask_data[r][c] = g > 0.8f ? 255 : 0;

            float a = (float)(std::atan2((double)dy, (double)dx) * 4 / two_pi);
            if (a < 0)
                a += 4;
            if (a >= 4)
                a -= 4;
            unsigned z = (unsigned)std::floor(a);
            MORVANE_ASSERT(z<nb_zone);
            float fz = a - (float)z;
            float u = fz > 0.5f ? (float)((fz - 0.5) / 0.5) : (float)((z + 0.5 - a) / 0.5);
            float u4 = u * u * u * u;
            float v = 1 - u;
            float v4 = v * v * v * v;
            spatial_entry& s = spatial[r][c];
            s.zone = (uint8_t)z;
            s.w0 = to_weight(g * std::exp(-1.5 * u4) * 4096);
            s.w1 = to_weight(g * std::exp(-1.5 * v4) * 4096);
            s.zone2 = (uint8_t)(fz < 0.5f ? (z + 3) % 4 : (z + 1) % 4);
        }

    for (pair_entry& p : pairs) {
        p.zone_a = (uint8_t)rand_range(4);
        p.bin_a = (uint8_t)rand_range(16);
        do {
            p.zone_b = (uint8_t)rand_range(4);
            p.bin_b = (uint8_t)rand_range(16);
        } while (p.zone_b == p.zone_a && p.bin_b == p.bin_a);
    }
}

float patch_tagger::dominant_orientation(const uint64_t* oh)
{
    int p = 0;
    uint64_t best = 0;
    for (int o = 0; o < nb_bin; ++o)
        if (oh[o] >= best) {
            best = oh[o];
            p = o;
        }
    float L = (float)oh[(p + 15) % 16], C = (float)oh[p], R = (float)oh[(p + 1) % 16];
    float A = (L + R) / 2 - C;
    float B = (L - R) / -2;
    // A flat top (the peak and both neighbours equal) has no vertex: take the
    // peak bin's centre.
    float offset = A < 0 ? B / (A * -2) : 0;
    float orientation = ((float)p + offset) * two_pi_f / 16;
    if (orientation < 0)
        orientation += two_pi_f;
    // Just below 0, adding 2pi rounds up to 2pi itself.
    if (orientation >= two_pi_f)
        orientation -= two_pi_f;
    return orientation;
}

void patch_tagger::cmp_descriptor(const cv::Mat& patch, descriptor* d, float fu, float fv) const
{
    MORVANE_ASSERT(patch.type() == CV_8UC1 && patch.rows <= patch_side + 1 && patch.cols <= patch_side + 1);
    std::memset(d->hist, 0, sizeof(d->hist));
    std::memset(d->orientation_hist, 0, sizeof(d->orientation_hist));
    d->total = 0;
    d->orientation = 0;
    std::memset(d->norm_patch, 0, sizeof(d->norm_patch));

    for (int y = 1; y < patch.rows - 1; ++y) {
        const uint8_t* up = patch.ptr<uint8_t>(y - 1);
        const uint8_t* row = patch.ptr<uint8_t>(y);
        const uint8_t* down = patch.ptr<uint8_t>(y + 1);
        for (int x = 1; x < patch.cols - 1; ++x) {
            int dx = (row[x + 1] - row[x - 1]) / 2;
            int dy = (down[x] - up[x]) / 2;
            const gradient_entry& g = gradient[dy + 255][dx + 255];
            const spatial_entry& s = spatial[y][x];
            d->hist[s.zone][g.bin] += (uint64_t)g.w0 * s.w0;
            d->hist[s.zone][g.bin2] += (uint64_t)g.w1 * s.w0;
            d->hist[s.zone2][g.bin] += (uint64_t)g.w0 * s.w1;
            d->hist[s.zone2][g.bin2] += (uint64_t)g.w1 * s.w1;
        }
    }

    for (int o = 0; o < nb_bin; ++o) {
        uint64_t sum = 0;
        for (int z = 0; z < nb_zone; ++z)
            sum += d->hist[z][o];
        d->orientation_hist[o] = sum;
        d->total += sum;
    }
    d->orientation = dominant_orientation(d->orientation_hist);

    float s = (float)patch.cols / 16;
    float a = (float)(s * std::cos((double)d->orientation));
    float b = (float)(s * std::sin((double)d->orientation));
    float m[6] = {a, -b, (float)(patch.cols / 2) + fu, b, a, (float)(patch.rows / 2) + fv};
    CvMat map = cvMat(2, 3, CV_32FC1, m);
    CvMat src = cvMat(patch);
    CvMat dst = cvMat(patch_side, patch_side, CV_32FC1, d->norm_patch);
    cvGetQuadrangleSubPix(&src, &dst, &map);

    cv::Scalar mean, sdv;
    cv::meanStdDev(d->norm_patch_mat, mean, sdv, mask);
    double sd = sdv[0];
    if (std::fabs(sd) < 1e-4) {
        d->total = 0;
        std::memset(d->norm_patch, 0, sizeof(d->norm_patch));
        return;
    }
    double mu = mean[0];
    float k = (float)(0.5 / sd);
    for (int r = 0; r < patch_side; ++r)
        for (int c = 0; c < patch_side; ++c)
            d->norm_patch[r][c] =
                (float)(0.5 + ((double)d->norm_patch[r][c] - mu) * (double)_weight[r][c] * (double)k);
}

int patch_tagger::project(const descriptor* d) const
{
    uint64_t threshold = d->total >> 6;
    int rz = (int)(d->orientation * 0.63661975f);
    int rb = (int)(d->orientation * 2.546479f);
    int r = 0;
    for (int i = 0; i < 16; ++i) {
        const pair_entry& p = pairs[i];
        if (d->hist[(p.zone_a + rz) % nb_zone][(p.bin_a + rb) % nb_bin] > threshold)
            r |= 1 << i;
    }
    return r;
}

void patch_tagger::compute_sift_descriptor(float* out, const cv::Mat& patch)
{
    const int nbo = 8, nbp = 4;
    std::memset(out, 0, sizeof(float) * nbo * nbp * nbp);
    const int W = patch.cols, H = patch.rows;
    const float xc = (float)W / 2, yc = (float)H / 2;
    const int xi = (int)std::floor(0.5 + W / 2.0), yi = (int)std::floor(0.5 + H / 2.0);
    const float sigma = (float)((W - 3) * 0.23570226 / 5);
    const float cell = 3 * sigma;
    const int radius = (int)std::floor(0.5 + cell * M_SQRT2 * (nbp + 1) / 2);

    // Every sample needs its four neighbours inside the patch.
    const int y0 = std::max(-radius, 1 - yi), y1 = std::min(radius, H - 2 - yi);
    const int x0 = std::max(-radius, 1 - xi), x1 = std::min(radius, W - 2 - xi);
    for (int dyi = y0; dyi <= y1; ++dyi)
        for (int dxi = x0; dxi <= x1; ++dxi) {
            int x = xi + dxi, y = yi + dyi;
            float gx = 0.5f * (patch.at<float>(y, x + 1) - patch.at<float>(y, x - 1));
            float gy = 0.5f * (patch.at<float>(y - 1, x) - patch.at<float>(y + 1, x));
            float mod = std::sqrt(gx * gx + gy * gy);
            double theta = std::atan2((double)gy, (double)gx);
            if (theta < 0)
                theta += two_pi;
            float nt = (float)std::fmod(nbo * (two_pi - theta) / two_pi, (double)nbo);
            float nx = ((float)x - xc) / cell;
            float ny = ((float)y - yc) / cell;
            float win = std::exp(-(nx * nx + ny * ny) / 8);
            float bx = nx - 0.5f, by = ny - 0.5f;
            int binx = (int)std::floor(bx), biny = (int)std::floor(by), bint = (int)std::floor(nt);
            float rbx = bx - binx, rby = by - biny, rbt = nt - bint;
            for (int dbx = 0; dbx < 2; ++dbx)
                for (int dby = 0; dby < 2; ++dby)
                    for (int dbt = 0; dbt < 2; ++dbt) {
                        int cx = binx + dbx, cy = biny + dby;
                        if (cx < -nbp / 2 || cx >= nbp / 2 || cy < -nbp / 2 || cy >= nbp / 2)
                            continue;
                        float w = win * mod * (dbx ? rbx : 1 - rbx) * (dby ? rby : 1 - rby) *
                                  (dbt ? rbt : 1 - rbt);
                        int t = (bint + dbt) % nbo;
                        out[t + (cx + nbp / 2) * nbo + (cy + nbp / 2) * nbo * nbp] += w;
                    }
        }
    float* end = normalize_histogram(out, out + nbo * nbp * nbp);
    for (float* p = out; p != end; ++p)
        if (*p > 0.2f)
            *p = 0.2f;
    normalize_histogram(out, end);
}
