/*
 * Turns a small 8-bit patch into a descriptor. Gradients looked up in tables are summed into an
 * orientation histogram, its peak gives the dominant orientation, and the patch is resampled along
 * it and normalised under a radial weight. precalc fills the tables once, when singleton first
 * runs, and both cmp_descriptor overloads read them and end in finish. Resampling works on a
 * padded copy when the window stays within the padding, and on the source with clamped coordinates
 * otherwise. project needs the zone histograms of the larger descriptor; compute_sift_descriptor
 * takes float patches and uses none of the tables.
 */
#include "morvane/patchtagger.h"

#include "morvane/massert.h"
#include "morvane/patchtagger_avx2.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Filled by precalc with the weight of each pixel by its distance from (7, 7). It is static
// because finish, a free function, reads it without an instance's tables.
float patch_tagger::_weight[patch_tagger::patch_side][patch_tagger::patch_side];

namespace {

const double two_pi = 2 * M_PI;
const float two_pi_f = 6.2831855f;

unsigned rand_range(unsigned n)
{
    // drand48 stays below 1, so the result runs from 0 to n - 1. Nothing here seeds it.
    return (unsigned)(n * drand48());
}

uint32_t to_weight(double w)
{
    // Truncates towards zero. Negative values and NaN become 0 instead of reaching a conversion to
    // unsigned that the language leaves undefined.
    return w > 0 ? (uint32_t)w : 0;
}

}

namespace {

// Bilinear samples at (X[i], Y[i]) of an image whose borders are repeated
// far enough around origin (row stride ps, width w). Left and right of the
// image the column is repeated with the weights of the rows alone, as
// cvGetQuadrangleSubPix does; the products and sums are its own, in order.
void sample_padded(const uint8_t* origin, int ps, int w, const double* X, const double* Y, int n, float* dst)
{
    // The caller has checked with window_map::fits that the samples and their right and lower
    // neighbours lie in the padded buffer; nothing below checks a coordinate.
    int i = 0;
#ifdef __SSE2__
    const __m128d one_d = _mm_set1_pd(1.0);
    const __m128 one = _mm_set1_ps(1.f);
    const __m128i zero = _mm_setzero_si128(), last = _mm_set1_epi32(w - 2);
    // Each 32-bit lane of pairs holds ix in its low word and iy in its high word, so the
    // multiply-add with (1, ps) gives ix + iy * ps: ix 3, iy 2 and stride 33 give 69.
    const __m128i stride = _mm_set_epi16(ps, 1, ps, 1, ps, 1, ps, 1);
    // cvFloor of two doubles: the integers, and the fractions as floats.
    auto floor2 = [&](__m128d v, __m128i& iv, __m128& frac) {
        // Conversion truncates towards zero, which for negative values lies above the floor. The
        // compare mask is -1 as an integer, so adding it steps down by one: -1.25 becomes -1, then
        // -2, with the fraction 0.75.
        __m128i t = _mm_cvttpd_epi32(v);
        __m128d back = _mm_cvtepi32_pd(t);
        __m128d above = _mm_cmpgt_pd(back, v);
        // The shuffle brings the masks of the two doubles into lanes 0 and 1. The upper two lanes
        // hold leftovers, which the caller discards by joining low halves only.
        iv = _mm_add_epi32(t, _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(3, 3, 2, 0)));
        frac = _mm_cvtpd_ps(_mm_sub_pd(v, _mm_sub_pd(back, _mm_and_pd(above, one_d))));
    };
    for (; i + 4 <= n; i += 4) {
        __m128i ix0, ix1, iy0, iy1;
        __m128 fx0, fx1, fy0, fy1;
        floor2(_mm_loadu_pd(X + i), ix0, fx0);
        floor2(_mm_loadu_pd(X + i + 2), ix1, fx1);
        floor2(_mm_loadu_pd(Y + i), iy0, fy0);
        floor2(_mm_loadu_pd(Y + i + 2), iy1, fy1);
        __m128i ix = _mm_unpacklo_epi64(ix0, ix1), iy = _mm_unpacklo_epi64(iy0, iy1);
        __m128 a = _mm_movelh_ps(fx0, fx1), b = _mm_movelh_ps(fy0, fy1);

        __m128 a1 = _mm_sub_ps(one, a), b1 = _mm_sub_ps(one, b);
        __m128 w00 = _mm_mul_ps(a1, b1), w01 = _mm_mul_ps(a, b1), w10 = _mm_mul_ps(a1, b), w11 = _mm_mul_ps(a, b);

        // Offsets iy * ps + ix, then the pixel pairs of both rows.
        __m128i pairs = _mm_unpacklo_epi16(_mm_packs_epi32(ix, ix), _mm_packs_epi32(iy, iy));
        alignas(16) int32_t off[4];
        _mm_store_si128((__m128i*)off, _mm_madd_epi16(pairs, stride));
        auto pair_at = [&](int o) {
            uint16_t v;
            // Copies two neighbouring pixels without needing alignment. The left one lands in the
            // low byte, the order that the unpacking below relies on.
            std::memcpy(&v, origin + o, 2);
            return (int)v;
        };
        // Word k holds the two pixels of sample k.
        __m128i top = _mm_insert_epi16(zero, pair_at(off[0]), 0);
        top = _mm_insert_epi16(top, pair_at(off[1]), 1);
        top = _mm_insert_epi16(top, pair_at(off[2]), 2);
        top = _mm_insert_epi16(top, pair_at(off[3]), 3);
        __m128i bottom = _mm_insert_epi16(zero, pair_at(off[0] + ps), 0);
        bottom = _mm_insert_epi16(bottom, pair_at(off[1] + ps), 1);
        bottom = _mm_insert_epi16(bottom, pair_at(off[2] + ps), 2);
        bottom = _mm_insert_epi16(bottom, pair_at(off[3] + ps), 3);
        __m128i t16 = _mm_unpacklo_epi8(top, zero), b16 = _mm_unpacklo_epi8(bottom, zero);
        __m128 tlo = _mm_castsi128_ps(_mm_unpacklo_epi16(t16, zero));
        __m128 thi = _mm_castsi128_ps(_mm_unpackhi_epi16(t16, zero));
        __m128 blo = _mm_castsi128_ps(_mm_unpacklo_epi16(b16, zero));
        __m128 bhi = _mm_castsi128_ps(_mm_unpackhi_epi16(b16, zero));
        // After unpacking, the left and right pixels alternate, so the even lanes of both halves
        // are the left pixels and the odd lanes the right ones.
        __m128 p00 = _mm_cvtepi32_ps(_mm_castps_si128(_mm_shuffle_ps(tlo, thi, _MM_SHUFFLE(2, 0, 2, 0))));
        __m128 p01 = _mm_cvtepi32_ps(_mm_castps_si128(_mm_shuffle_ps(tlo, thi, _MM_SHUFFLE(3, 1, 3, 1))));
        __m128 p10 = _mm_cvtepi32_ps(_mm_castps_si128(_mm_shuffle_ps(blo, bhi, _MM_SHUFFLE(2, 0, 2, 0))));
        __m128 p11 = _mm_cvtepi32_ps(_mm_castps_si128(_mm_shuffle_ps(blo, bhi, _MM_SHUFFLE(3, 1, 3, 1))));

        __m128 inside = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(p00, w00), _mm_mul_ps(p01, w01)),
                                              _mm_mul_ps(p10, w10)),
                                   _mm_mul_ps(p11, w11));
        __m128 edge = _mm_add_ps(_mm_mul_ps(p00, b1), _mm_mul_ps(p10, b));
        // Lanes whose left pixel is before column 0 or past w - 2 take the row-only blend. This is
        // the same choice as the unsigned compare in the scalar loop, so both paths agree.
        __m128 out = _mm_castsi128_ps(_mm_or_si128(_mm_cmplt_epi32(ix, zero), _mm_cmpgt_epi32(ix, last)));
        _mm_storeu_ps(dst + i, _mm_or_ps(_mm_and_ps(out, edge), _mm_andnot_ps(out, inside)));
    }
#endif
    // Finishes the last one to three samples after the SSE2 loop, or does the whole window where
    // SSE2 is not built in.
    for (; i < n; ++i) {
        int ixs = cvFloor(X[i]), iys = cvFloor(Y[i]);
        float a = (float)(X[i] - ixs), b = (float)(Y[i] - iys), a1 = 1.f - a;
        float w00 = a1 * (1.f - b), w01 = a * (1.f - b), w10 = a1 * b, w11 = a * b;
        const uint8_t* p = origin + iys * ps + ixs;
        float p00 = p[0], p01 = p[1], p10 = p[ps], p11 = p[ps + 1];
        float inside = p00 * w00 + p01 * w01 + p10 * w10 + p11 * w11;
        float edge = p00 * (1.f - b) + p10 * b;
        // As unsigned, a negative column is huge, so one compare covers both ends: with w = 17,
        // columns 0 to 15 blend four pixels, while -1 and 16 use the rows alone.
        dst[i] = (unsigned)ixs < (unsigned)(w - 1) ? inside : edge;
    }
}

}

namespace {

// A small image copied with its borders repeated pad pixels around it, so
// that gradients and samples read their pixels without a branch.
struct padded_image {
    // The largest stride is 32 + 2 * 8 = 48, so buf holds 48 rows of 48 bytes. Smaller images are
    // packed at their own stride.
    enum { pad = 8, max_side = 32, max_stride = max_side + 2 * pad };
    uint8_t buf[max_stride * max_stride];
    int w, h, ps;

    const uint8_t* origin() const { return buf + pad * ps + pad; }

    bool fill(const cv::Mat& src)
    {
        const int w = src.cols, h = src.rows, stride = w + 2 * pad;
        this->w = w;
        this->h = h;
        ps = stride;
        // On false the buffer is not filled, and the caller must sample the source itself.
        if (w < 2 || h < 2 || w > max_side || h > max_side)
            return false;
        // The padded row is 8 + 17 + 8 = 33 bytes: the left border, 16 pixels, the 17th pixel at
        // d[24], then the right border. Multiplying a byte by 0x01 repeated fills all eight bytes
        // with it.
        if (w == 17) {
            // Each row in four stores; the rows above and below repeat the
            // first and the last.
            uint8_t* d = buf;
            for (int r = -pad; r < h + pad; ++r, d += stride) {
                const uint8_t* s = src.ptr<uint8_t>(r < 0 ? 0 : r < h ? r : h - 1);
                const uint64_t left = s[0] * 0x0101010101010101ull, right = s[16] * 0x0101010101010101ull;
                std::memcpy(d, &left, 8);
                std::memcpy(d + 8, s, 16);
                d[24] = s[16];
                std::memcpy(d + 25, &right, 8);
            }
            return true;
        }
        for (int r = -pad; r < h + pad; ++r) {
            // Row numbers outside the image are clamped, so the padding above and below repeats
            // the first and last rows, corners included.
            const uint8_t* srow = src.ptr<uint8_t>(std::min(std::max(r, 0), h - 1));
            uint8_t* drow = buf + (r + pad) * stride;
            std::memset(drow, srow[0], pad);
            std::memcpy(drow + pad, srow, w);
            std::memset(drow + pad + w, srow[w - 1], pad);
        }
        return true;
    }
};

// The 2x3 map of cvGetQuadrangleSubPix, moved to the window's corner.
struct window_map : morvane::window_terms {
    window_map(const float* m, int win_w, int win_h) : window_terms{m[0], m[1], 0, m[3], m[4], 0}
    {
        // m places the window's centre at (m[2], m[5]); subtracting half the window's extent gives
        // the position of sample (0, 0). With unit steps, a 16-wide window and m[2] = 8, the
        // samples run from 8 - 7.5 = 0.5 to 15.5.
        A13 = m[2] - (A11 * ((win_w - 1) * 0.5) + A12 * ((win_h - 1) * 0.5));
        A23 = m[5] - (A21 * ((win_w - 1) * 0.5) + A22 * ((win_h - 1) * 0.5));
    }
    // Whether every sample and its neighbours lie inside the padding.
    bool fits(const padded_image& p, int win_w, int win_h) const
    {
        // The map is affine, so the extreme coordinates occur at the window's corners and four
        // points decide for all samples.
        double lo_x = 1e300, hi_x = -1e300, lo_y = 1e300, hi_y = -1e300;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j) {
                double x = A11 * i * (win_w - 1) + A12 * j * (win_h - 1) + A13;
                double y = A21 * i * (win_w - 1) + A22 * j * (win_h - 1) + A23;
                lo_x = std::min(lo_x, x);
                hi_x = std::max(hi_x, x);
                lo_y = std::min(lo_y, y);
                hi_y = std::max(hi_y, y);
            }
        const int pad = padded_image::pad;
        // For a 17 px side the accepted range is -6 to 21, while the padded columns run from -8 to
        // 24. The spare columns cover the right and lower neighbours and the rounding of positions
        // that are summed step by step.
        return lo_x >= 2 - pad && lo_y >= 2 - pad && hi_x <= p.w + pad - 4 && hi_y <= p.h + pad - 4;
    }
};

const int max_samples = 256;

// The sample positions, summed along each row as the original does; four
// rows at a time, whose sums do not wait on each other.
void sample_positions(const window_map& m, int win_w, int win_h, double* X, double* Y)
{
    // Any other size returns with X and Y unset, so a caller has to keep the window within
    // max_samples before reading them.
    if (win_w <= 0 || win_h <= 0 || win_w * win_h > max_samples)
        return;
    for (int y = 0; y < win_h; y += 4) {
        const int rows = std::min(4, win_h - y);
        double xs[4], ys[4];
        for (int k = 0; k < rows; ++k) {
            xs[k] = m.A12 * (y + k) + m.A13;
            ys[k] = m.A22 * (y + k) + m.A23;
        }
        double* xr = X + y * win_w;
        double* yr = Y + y * win_w;
        for (int x = 0; x < win_w; ++x)
            for (int k = 0; k < rows; ++k) {
                xr[k * win_w + x] = xs[k];
                yr[k * win_w + x] = ys[k];
                // Positions grow by repeated addition, as in sample_clamped. Computing x * A11
                // instead would round differently and could change the sampled floats.
                xs[k] += m.A11;
                ys[k] += m.A21;
            }
    }
}

// cvGetQuadrangleSubPix's own loops, for windows that leave the padding.
void sample_clamped(const cv::Mat& src, float* dst, int win_w, int win_h, const window_map& m)
{
    const int w = src.cols, h = src.rows;
    const size_t step = src.step[0];
    const uint8_t* data = src.data;
    for (int y = 0; y < win_h; ++y, dst += win_w) {
        double xs = m.A12 * y + m.A13;
        double ys = m.A22 * y + m.A23;
        double xe = m.A11 * (win_w - 1) + m.A12 * y + m.A13;
        double ye = m.A21 * (win_w - 1) + m.A22 * y + m.A23;

        // A row of samples is a straight line, so when its first and last positions lie inside,
        // those between do too and need no test of their own. For a 17 px side the accepted whole
        // coordinates are 1 to 14.
        if ((unsigned)(cvFloor(xs) - 1) < (unsigned)(w - 3) && (unsigned)(cvFloor(ys) - 1) < (unsigned)(h - 3) &&
            (unsigned)(cvFloor(xe) - 1) < (unsigned)(w - 3) && (unsigned)(cvFloor(ye) - 1) < (unsigned)(h - 3)) {
            for (int x = 0; x < win_w; ++x) {
                int ixs = cvFloor(xs), iys = cvFloor(ys);
                const uint8_t* ptr = data + step * iys + ixs;
                float a = (float)(xs - ixs), b = (float)(ys - iys), a1 = 1.f - a;
                float w00 = a1 * (1.f - b), w01 = a * (1.f - b), w10 = a1 * b, w11 = a * b;
                xs += m.A11;
                ys += m.A21;
                dst[x] = ptr[0] * w00 + ptr[1] * w01 + ptr[step] * w10 + ptr[step + 1] * w11;
            }
        } else {
            for (int x = 0; x < win_w; ++x) {
                int ixs = cvFloor(xs), iys = cvFloor(ys);
                float a = (float)(xs - ixs), b = (float)(ys - iys), a1 = 1.f - a;
                float w00 = a1 * (1.f - b), w01 = a * (1.f - b), w10 = a1 * b, w11 = a * b;
                const uint8_t *ptr0, *ptr1;
                xs += m.A11;
                ys += m.A21;
                if ((unsigned)iys < (unsigned)(h - 1)) {
                    ptr0 = data + step * iys;
                    ptr1 = ptr0 + step;
                } else {
                    // Above or below the image both pointers name the same border row, so the
                    // vertical blend yields that row's values.
                    ptr0 = ptr1 = data + (iys < 0 ? 0 : h - 1) * step;
                }
                if ((unsigned)ixs < (unsigned)(w - 1)) {
                    ptr0 += ixs;
                    ptr1 += ixs;
                    dst[x] = ptr0[0] * w00 + ptr0[1] * w01 + ptr1[0] * w10 + ptr1[1] * w11;
                } else {
                    // Left or right of the image there is no horizontal neighbour to blend with;
                    // the border column is taken from both rows and weighted by b alone.
                    ixs = ixs < 0 ? 0 : w - 1;
                    dst[x] = ptr0[ixs] * (1.f - b) + ptr1[ixs] * b;
                }
            }
        }
    }
}

// Every value v of the 16x16 patch becomes 0.5 + (v - mu) * weight * k, in
// double precision.
void normalise(float* p, const float* weight, double mu, float k)
{
    if (morvane::simd::wide()) {
        morvane::avx2::normalise(p, weight, mu, k);
        return;
    }
    // The product is formed in double and rounded to float once, at the end. Reordering it, or
    // working in float, may change the last bits of the stored patches.
    for (int i = 0; i < 256; ++i)
        p[i] = (float)(0.5 + ((double)p[i] - mu) * (double)weight[i] * (double)k);
}

// Samples src (padded already when p is not null) into the window.
void sample_window(const cv::Mat& src, const padded_image* p, float* dst, int win_w, int win_h, const float* m)
{
    window_map map(m, win_w, win_h);
    if (p && win_w * win_h <= max_samples && map.fits(*p, win_w, win_h)) {
        // The wide kernel is used only for window sides that are multiples of 8, which the 16x16
        // descriptor window meets. Other sizes go through the position arrays, which hold at most
        // 256 samples.
        if (win_w % 8 == 0 && win_h % 8 == 0 && morvane::simd::wide()) {
            morvane::avx2::sample_padded(p->origin(), p->ps, p->w, p->h, map, win_w, win_h, dst);
            return;
        }
        double X[max_samples], Y[max_samples];
        sample_positions(map, win_w, win_h, X, Y);
        sample_padded(p->origin(), p->ps, p->w, X, Y, win_w * win_h, dst);
    } else {
        sample_clamped(src, dst, win_w, win_h, map);
    }
}

}

// The arithmetic of OpenCV's cvGetQuadrangleSubPix for 8-bit in, float out:
// its C entry point spends several microseconds per patch on conversions.
void patch_tagger::quadrangle_subpix(const cv::Mat& src, float* dst, int win_w, int win_h, const float* m)
{
    // m is a 2x3 matrix by rows, from window to image. A source side below 2 or above 32 is not
    // padded, and then the null pointer sends sample_window to the clamped loop.
    padded_image p;
    bool padded = p.fill(src);
    sample_window(src, padded ? &p : 0, dst, win_w, win_h, m);
}

namespace {

float* normalize_histogram(float* first, float* last)
{
    double norm = 0;
    for (float* p = first; p != last; ++p)
        norm += double(*p) * *p;
    // The epsilon keeps an all-zero histogram at zero instead of dividing by 0.
    float d = FLT_EPSILON + (float)std::sqrt(norm);
    for (float* p = first; p != last; ++p)
        *p /= d;
    return last;
}

}

void patch_tagger::compact_descriptor::array(float* dst) const
{
    // dst must have room for the whole patch_side * patch_side window.
    std::memcpy(dst, norm_patch, sizeof(norm_patch));
}

float patch_tagger::compact_descriptor::correl(const compact_descriptor& other) const
{
    const float* a = &norm_patch[0][0];
    const float* b = &other.norm_patch[0][0];
    // The sums are taken about 0.5, the value normalise gives to a pixel at the mean. Neither
    // patch may be 0.5 throughout, since its sum of squares would be 0 and the quotient undefined.
    float ab = 0, aa = 0, bb = 0;
    for (int i = 0; i < patch_side * patch_side; ++i) {
        float x = a[i] - 0.5f, y = b[i] - 0.5f;
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return (float)(ab / (std::sqrt((double)aa) * std::sqrt((double)bb)));
}

// mask_count must start at 0, because precalc appends to mask_index by counting it up; running
// precalc twice on one instance would run past the first list.
patch_tagger::patch_tagger()
    : spatial(), gradient(), pairs(), mask_data(), packed(), spatial_cells(), spatial_sums(), mask_index(),
      mask_count(0)
{
}

patch_tagger* patch_tagger::singleton()
{
    // A function-local static is initialised once even when two threads
    // describe their first patch at the same time.
    static patch_tagger* t = [] {
        // The tables are complete before the pointer is published, and the instance is not
        // deleted, so callers may keep the pointer.
        patch_tagger* p = new patch_tagger();
        p->precalc();
        return p;
    }();
    return t;
}

void patch_tagger::precalc()
{
    // The table covers every difference of two 8-bit pixels, with dy and dx shifted by 255 to
    // index from 0. It must be full before the packed copy below is taken from it.
    for (int dx = -255; dx <= 255; ++dx)
        for (int dy = -255; dy <= 255; ++dy) {
            gradient_entry& g = gradient[dy + 255][dx + 255];
            double a = std::atan2((double)dy, (double)dx) / two_pi;
            if (a < 0)
                a += 1;
            if (a >= 1)
                a -= 1;
            // The length is kept in units of 1/256: dx 3 and dy 4 give 5 * 256 = 1280.
            unsigned mag = (unsigned)std::floor(256 * std::sqrt((double)(dx * dx + dy * dy)));
            // Adding a half puts bin k's centre at k/16 of a turn, where the whole weight goes to
            // that bin. Halfway between two centres it is shared: a = 1/32 gives f = 1 and fr = 0,
            // so bins 1 and 0 get half each.
            float f = (float)(0.5 + 16 * a);
            int fl = (int)std::floor(f);
            float fr = f - (float)fl;
            // From 31/32 of a turn on, fl is 16, and the remainder brings it back to bin 0.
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

    for (int dy = -127; dy <= 127; ++dy)
        for (int dx = -127; dx <= 127; ++dx) {
            const gradient_entry& g = gradient[dy + 255][dx + 255];
            // Halved differences reach 127 at most, so the length is below 46,000 and fits 16
            // bits. The bins are stored as byte offsets into an array of uint64_t, at most 15 * 8
            // = 120.
            MORVANE_ASSERT(g.w0 < 65536 && g.w1 < 65536);
            packed[(dy + 127) * 255 + dx + 127] = {(uint16_t)g.w0, (uint16_t)g.w1, (uint8_t)(g.bin * 8),
                                                   (uint8_t)(g.bin2 * 8), 0};
        }

    mask = cv::Mat(patch_side, patch_side, CV_8UC1, mask_data);

    for (int r = 0; r < patch_side; ++r)
        for (int c = 0; c < patch_side; ++c) {
            // The weight centres on pixel (7, 7), not on the middle of the 16x16 grid at 7.5.
            float dx = (float)(c - 7), dy = (float)(r - 7);
            float t = (dx * dx + dy * dy) * 4 / 256;
            float g = (float)std::exp(-t * t * 1.8);
            _weight[r][c] = g;
            // The mask keeps the central disc: a squared distance of 20 gives a weight of about
            // 0.84 and is in, 25 gives about 0.76 and is out. masked_mean_sdv reads these pixels
            // through mask_index.
            mask_data[r][c] = g > 0.8f ? 255 : 0;
            if (mask_data[r][c])
                mask_index[mask_count++] = (uint8_t)(r * patch_side + c);

            float a = (float)(std::atan2((double)dy, (double)dx) * 4 / two_pi);
            if (a < 0)
                a += 4;
            if (a >= 4)
                a -= 4;
            // The angle around the centre is measured in quarter turns, so its whole part is the
            // zone, 0 to 3, and fz the position within it.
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
            // The second zone is the neighbour on the nearer side, around the circle: zone 0 with
            // fz = 0.25 pairs with zone 3, with fz = 0.75 it pairs with zone 1.
            s.zone2 = (uint8_t)(fz < 0.5f ? (z + 3) % 4 : (z + 1) % 4);
            // A zone's 16 bins take 128 bytes, so zone 3 starts at byte 384, which needs the
            // 16-bit offset.
            spatial_cells[r][c] = {s.w0, s.w1, (uint16_t)(s.zone * nb_bin * 8), (uint16_t)(s.zone2 * nb_bin * 8)};
            spatial_sums[r][c] = s.w0 + s.w1;
        }

    for (pair_entry& p : pairs) {
        // The draws form one sequence, so their order fixes the table. Removing a draw, even one
        // for the second cell, would shift the later pairs and change the words that project
        // gives.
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
    // The highest bin holding the largest count: a scan that takes every bin
    // at least as large as the best so far, without its chain of compares.
    uint64_t m[8];
    for (int o = 0; o < 8; ++o)
        m[o] = std::max(oh[o], oh[o + 8]);
    for (int o = 0; o < 4; ++o)
        m[o] = std::max(m[o], m[o + 4]);
    const uint64_t best = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    unsigned at_best = 0;
    for (int o = 0; o < nb_bin; ++o)
        at_best |= (unsigned)(oh[o] == best) << o;
    // Takes the highest set bit. best is one of the bins, so at_best is not 0, as __builtin_clz
    // requires; an all-zero histogram sets all 16 bits and yields bin 15.
    const int p = 31 - __builtin_clz(at_best);
    // Below 2^63: the signed conversion, without the unsigned one's branches.
    float L = (float)(int64_t)oh[(p + 15) % 16], C = (float)(int64_t)oh[p], R = (float)(int64_t)oh[(p + 1) % 16];
    // A and B are the coefficients of the parabola through the peak and its neighbours, whose
    // vertex lies at -B / (2A). With L 2, C 4 and R 3, A is -1.5, B is 0.5 and the offset 0.167.
    // No bin exceeds C, so the offset stays within half a bin.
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
    // The result is at least 0 and below 2pi, as project's shifts expect.
    return orientation;
}

namespace {

// Partial histograms for the columns in turn, so that neighbours with the
// same orientation do not wait on each other's sums.
const int zone_copies = 4, bin_copies = 8;

// The gradient table's packed index (dy + 127) * 255 + dx + 127 of pixel
// (x, y), for x and y from 1 to side - 2, in idx[y][x - 1].
void gradient_indices(const cv::Mat& patch, uint16_t (*idx)[16])
{
    const uint8_t* rows[patch_tagger::patch_side + 1];
    for (int y = 0; y < patch.rows; ++y)
        rows[y] = patch.ptr<uint8_t>(y);
    if (patch.cols == 17 && morvane::simd::wide()) {
        morvane::avx2::gradient_indices(rows, patch.rows, idx);
        return;
    }
#ifdef __SSE2__
    if (patch.cols == 17) {
        // Lane j is pixel x = j + 1; lane 15 lies past the row and is not used.
        const __m128i zero = _mm_setzero_si128(), c127 = _mm_set1_epi16(127), c255 = _mm_set1_epi16(255);
        // Adding the sign bit before the shift rounds towards zero, like the integer division in
        // the scalar loop: -3 gives -1, where a bare shift would give -2.
        auto half = [](__m128i d) { return _mm_srai_epi16(_mm_add_epi16(d, _mm_srli_epi16(d, 15)), 1); };
        __m128i up = _mm_loadu_si128((const __m128i*)(rows[0] + 1));
        __m128i here = _mm_loadu_si128((const __m128i*)(rows[1] + 1));
        for (int y = 1; y < patch.rows - 1; ++y) {
            __m128i left = _mm_loadu_si128((const __m128i*)rows[y]);
            // Shifting the loaded row by one byte gives the right neighbours; loading from column
            // 2 instead would read a byte past the 17 pixels. The gap is filled with 0 in the
            // unused lane 15.
            __m128i right = _mm_srli_si128(here, 1);
            __m128i down = _mm_loadu_si128((const __m128i*)(rows[y + 1] + 1));
            for (int k = 0; k < 2; ++k) {
                __m128i r = k ? _mm_unpackhi_epi8(right, zero) : _mm_unpacklo_epi8(right, zero);
                __m128i l = k ? _mm_unpackhi_epi8(left, zero) : _mm_unpacklo_epi8(left, zero);
                __m128i dn = k ? _mm_unpackhi_epi8(down, zero) : _mm_unpacklo_epi8(down, zero);
                __m128i u = k ? _mm_unpackhi_epi8(up, zero) : _mm_unpacklo_epi8(up, zero);
                __m128i dx = _mm_add_epi16(half(_mm_sub_epi16(r, l)), c127);
                __m128i dy = _mm_add_epi16(half(_mm_sub_epi16(dn, u)), c127);
                // The largest index is 254 * 255 + 254 = 65024, so the low 16 bits kept by the
                // multiply and the add are the whole value.
                _mm_storeu_si128((__m128i*)(idx[y] + 8 * k), _mm_add_epi16(_mm_mullo_epi16(dy, c255), dx));
            }
            // The next row's upper and middle pixels are already loaded, so each step reads only
            // its left and lower rows.
            up = here;
            here = down;
        }
        return;
    }
#endif
    for (int y = 1; y < patch.rows - 1; ++y) {
        const uint8_t *u = rows[y - 1], *r = rows[y], *dn = rows[y + 1];
        for (int x = 1; x < patch.cols - 1; ++x) {
            int dx = (r[x + 1] - r[x - 1]) / 2;
            int dy = (dn[x] - u[x]) / 2;
            // Adding 127 to each halved difference makes both factors non-negative; a pixel
            // without gradient has index 127 * 255 + 127 = 32512.
            idx[y][x - 1] = (uint16_t)((dy + 127) * 255 + dx + 127);
        }
    }
}

// What both descriptions start from: the patch with its borders repeated,
// for the resampling, and the gradient-table index of every inner pixel.
struct prepared_patch {
    padded_image p;
    bool padded;
    // Row 0 and the entries past the last inner column carry no usable index; readers keep to the
    // pixels that for_inner_pixels visits.
    uint16_t idx[patch_tagger::patch_side][16];

    explicit prepared_patch(const cv::Mat& patch)
    {
        // The limit of 17 px a side keeps gradient_indices within its row pointers and within idx.
        MORVANE_ASSERT(patch.type() == CV_8UC1 && patch.rows <= patch_tagger::patch_side + 1 &&
                       patch.cols <= patch_tagger::patch_side + 1);
        padded = p.fill(patch);
        gradient_indices(patch, idx);
    }
    const padded_image* padding() const { return padded ? &p : 0; }
};

// f(y, x) for the inner pixels of the patch, row by row; with the bounds of
// a 17x17 patch known, so that each column's partial histogram lies at a
// constant offset.
template <class F>
inline void for_inner_pixels(const cv::Mat& patch, F f)
{
    if (patch.rows == 17 && patch.cols == 17) {
        for (int y = 1; y < 16; ++y) {
#pragma GCC unroll 15
            for (int x = 1; x < 16; ++x)
                f(y, x);
        }
    } else {
        for (int y = 1; y < patch.rows - 1; ++y)
            for (int x = 1; x < patch.cols - 1; ++x)
                f(y, x);
    }
}

inline void add_at(uint64_t* h, unsigned byte_offset, uint32_t v)
{
    *reinterpret_cast<uint64_t*>(reinterpret_cast<unsigned char*>(h) + byte_offset) += v;
}

// From the orientation histogram on: the dominant orientation, the patch
// resampled along it and normalised under the Gaussian.
void finish(const patch_tagger& t, const cv::Mat& patch, const padded_image* p, const uint64_t* orientation_hist,
            patch_tagger::compact_descriptor* d, float fu, float fv)
{
    // Both overloads have set total before this call, and the flat case below resets it.
    d->orientation = patch_tagger::dominant_orientation(orientation_hist);

    // The 16 samples are spread over the patch's width: 17 px gives steps of 1.0625. At
    // orientation 0 and no shift they run from 8 - 7.5 * 1.0625 = 0.03 to 15.97.
    float s = (float)patch.cols / 16;
    float a = (float)(s * std::cos((double)d->orientation));
    float b = (float)(s * std::sin((double)d->orientation));
    // The steps form a rotation by the orientation, so that turned views of one spot give similar
    // windows. fu and fv shift the centre in patch pixels.
    float m[6] = {a, -b, (float)(patch.cols / 2) + fu, b, a, (float)(patch.rows / 2) + fv};
    sample_window(patch, p, &d->norm_patch[0][0], patch_tagger::patch_side, patch_tagger::patch_side, m);

    double mu, sd;
    t.masked_mean_sdv(&d->norm_patch[0][0], &mu, &sd);
    // An almost even centre would blow up under 0.5 / sd. A total of 0 is the mark to test for:
    // the zeroed window is 0.5 below the middle at each value, so two of them would correlate as
    // equal.
    if (std::fabs(sd) < 1e-4) {
        d->total = 0;
        std::memset(d->norm_patch, 0, sizeof(d->norm_patch));
        return;
    }
    // At full weight, a value one deviation above the mean becomes 1 and one below it 0. Smaller
    // weights pull the outer pixels towards 0.5, and nothing clips larger values.
    normalise(&d->norm_patch[0][0], &patch_tagger::_weight[0][0], mu, (float)(0.5 / sd));
}

}

void patch_tagger::cmp_descriptor(const cv::Mat& patch, descriptor* d, float fu, float fv) const
{
    const prepared_patch in(patch);

    uint64_t h[zone_copies][nb_zone * nb_bin];
    std::memset(h, 0, sizeof(h));
    for_inner_pixels(patch, [&](int y, int x) {
        const packed_gradient& e = packed[in.idx[y][x - 1]];
        const spatial_cell& c = spatial_cells[y][x];
        uint64_t* hk = h[x % zone_copies];
        // Each gradient is shared between two orientation bins and two zones. A product stays
        // below 46,000 * 4,096, about 188 million, so it fits 32 bits before it is added to a
        // 64-bit sum.
        add_at(hk, c.zoff + e.boff, e.w0 * c.w0);
        add_at(hk, c.zoff + e.boff2, e.w1 * c.w0);
        add_at(hk, c.zoff2 + e.boff, e.w0 * c.w1);
        add_at(hk, c.zoff2 + e.boff2, e.w1 * c.w1);
    });

    d->total = 0;
    for (int o = 0; o < nb_bin; ++o) {
        uint64_t sum = 0;
        for (int z = 0; z < nb_zone; ++z) {
            uint64_t v = 0;
            // The column copies are integer sums, so adding them up here gives the same histogram
            // as one shared copy would.
            for (int k = 0; k < zone_copies; ++k)
                v += h[k][z * nb_bin + o];
            d->hist[z][o] = v;
            sum += v;
        }
        d->orientation_hist[o] = sum;
        d->total += sum;
    }
    finish(*this, patch, in.padding(), d->orientation_hist, d, fu, fv);
}

// The sum over the zones of each orientation bin is the sum over the pixels
// of the bin's gradient weight times the pixel's two zone weights together:
// the same integers as the zone histograms summed, from half the additions.
void patch_tagger::cmp_descriptor(const cv::Mat& patch, compact_descriptor* d, float fu, float fv) const
{
    const prepared_patch in(patch);

    uint64_t h[bin_copies][nb_bin];
    std::memset(h, 0, sizeof(h));
    for_inner_pixels(patch, [&](int y, int x) {
        const packed_gradient& e = packed[in.idx[y][x - 1]];
        const uint32_t ss = spatial_sums[y][x];
        uint64_t* hk = h[x % bin_copies];
        // The two zone weights together are at most 8,192, so the product stays below 377 million
        // and still fits 32 bits.
        add_at(hk, e.boff, e.w0 * ss);
        add_at(hk, e.boff2, e.w1 * ss);
    });

    // This histogram is local: the compact descriptor keeps the orientation, the total and the
    // window, but no zones for project to read.
    uint64_t oh[nb_bin];
    d->total = 0;
    for (int o = 0; o < nb_bin; ++o) {
        uint64_t v = 0;
        for (int k = 0; k < bin_copies; ++k)
            v += h[k][o];
        oh[o] = v;
        d->total += v;
    }
    finish(*this, patch, in.padding(), oh, d, fu, fv);
}

void patch_tagger::masked_mean_sdv(const float* p, double* mean, double* sd) const
{
    // cv::meanStdDev's sums and order, without its dispatch overhead.
    double s = 0, sq = 0;
    const int n = mask_count;
    for (int i = 0; i < n; ++i) {
        float v = p[mask_index[i]];
        s += v;
        sq += (double)v * v;
    }
    // An empty mask gives mean and deviation 0. Below, rounding can leave the variance of an even
    // patch slightly negative, so it is raised to 0 before the root.
    double scale = n ? 1. / n : 0.;
    *mean = s * scale;
    *sd = std::sqrt(std::max(sq * scale - *mean * *mean, 0.));
}

int patch_tagger::project(const descriptor* d) const
{
    // Dividing by 64 gives the mean over the 4 * 16 histogram cells. The test below is strict, so
    // a descriptor with total 0 gives the word 0.
    uint64_t threshold = d->total >> 6;
    // The factors are 4 / 2pi and 16 / 2pi: the orientation in whole zones and whole bins.
    // Shifting each cell by them makes the word follow the patch as it turns; an orientation of
    // 1.6 gives rz = 1 and rb = 4.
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
    // out takes 8 orientations in 4 x 4 cells, 128 floats. The patch must hold floats, as the
    // pixels are read with at<float>.
    const int nbo = 8, nbp = 4;
    std::memset(out, 0, sizeof(float) * nbo * nbp * nbp);
    const int W = patch.cols, H = patch.rows;
    const float xc = (float)W / 2, yc = (float)H / 2;
    const int xi = (int)std::floor(0.5 + W / 2.0), yi = (int)std::floor(0.5 + H / 2.0);
    // The cell size follows the patch's width so that the grid nearly fills it: 41 px gives cells
    // of about 5.37 px and a radius of 19.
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
            // The vertical difference is upper less lower, so theta turns with y pointing up.
            float gy = 0.5f * (patch.at<float>(y - 1, x) - patch.at<float>(y + 1, x));
            float mod = std::sqrt(gx * gx + gy * gy);
            double theta = std::atan2((double)gy, (double)gx);
            if (theta < 0)
                theta += two_pi;
            // Reverses the sense of rotation and scales to 8 bins. A gradient to the right has
            // theta 0, which gives 8, and the remainder wraps it to bin 0.
            float nt = (float)std::fmod(nbo * (two_pi - theta) / two_pi, (double)nbo);
            float nx = ((float)x - xc) / cell;
            float ny = ((float)y - yc) / cell;
            // nx and ny are in cells, so this is a Gaussian with a deviation of two cells, half
            // the grid's width.
            float win = std::exp(-(nx * nx + ny * ny) / 8);
            // Cell centres lie at half units. With nx = 0.2, bx is -0.3 and binx is -1 with a
            // remainder of 0.7, so cell -1 gets 30% and cell 0 gets 70%.
            float bx = nx - 0.5f, by = ny - 0.5f;
            int binx = (int)std::floor(bx), biny = (int)std::floor(by), bint = (int)std::floor(nt);
            float rbx = bx - binx, rby = by - biny, rbt = nt - bint;
            for (int dbx = 0; dbx < 2; ++dbx)
                for (int dby = 0; dby < 2; ++dby)
                    for (int dbt = 0; dbt < 2; ++dbt) {
                        int cx = binx + dbx, cy = biny + dby;
                        // Cells run from -2 to 1. A share that falls outside the grid is dropped,
                        // not moved to the border cell.
                        if (cx < -nbp / 2 || cx >= nbp / 2 || cy < -nbp / 2 || cy >= nbp / 2)
                            continue;
                        float w = win * mod * (dbx ? rbx : 1 - rbx) * (dby ? rby : 1 - rby) *
                                  (dbt ? rbt : 1 - rbt);
                        int t = (bint + dbt) % nbo;
                        // Orientation varies fastest, then the column, then the row: cell (-2, -2)
                        // starts at 0, and orientation 7 of cell (1, 1) is 7 + 24 + 96 = 127.
                        // Orientations wrap around, cells do not.
                        out[t + (cx + nbp / 2) * nbo + (cy + nbp / 2) * nbo * nbp] += w;
                    }
        }
    // The first scaling gives the 0.2 cap a fixed meaning whatever the contrast. The cap limits
    // the pull of a few strong gradients, and the second scaling restores unit length, after which
    // a value may exceed 0.2 again.
    float* end = normalize_histogram(out, out + nbo * nbp * nbp);
    for (float* p = out; p != end; ++p)
        if (*p > 0.2f)
            *p = 0.2f;
    normalize_histogram(out, end);
}
