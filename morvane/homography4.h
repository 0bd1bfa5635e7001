#ifndef MORVANE_HOMOGRAPHY4_H
#define MORVANE_HOMOGRAPHY4_H

#include <xmmintrin.h>

// Four single-precision lanes in one SSE register. Comparisons give masks
// whose lanes are all ones or all zeros, so (mask & fvec4(1)) counts without
// branching and (a & m) | (b & ~m) selects lane by lane.
class alignas(16) fvec4 {
public:
    union {
        __m128 v;
        float f[4];
    };

    fvec4() {}
    fvec4(float a) : v(_mm_set1_ps(a)) {}
    // The first argument goes to the highest lane: fvec4(a, b, c, d)[0] == d.
    fvec4(float a, float b, float c, float d) : v(_mm_set_ps(a, b, c, d)) {}
    fvec4(__m128 m) : v(m) {}
    fvec4(const fvec4& o) : v(o.v) {}

    fvec4& operator=(const fvec4& o)
    {
        v = o.v;
        return *this;
    }
    fvec4& operator=(__m128 m)
    {
        v = m;
        return *this;
    }

    float& operator[](int i) { return f[i]; }
    float operator[](int i) const { return f[i]; }

    fvec4& operator+=(const fvec4& o)
    {
        v = _mm_add_ps(v, o.v);
        return *this;
    }

    float horizontal_max() const
    {
        __m128 m = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
        m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm_cvtss_f32(m);
    }

    // Ties go to the lowest lane.
    int horizontal_max_index() const
    {
        int best = 0;
        for (int i = 1; i < 4; ++i)
            if (f[i] > f[best])
                best = i;
        return best;
    }
};

inline fvec4 operator+(const fvec4& a, const fvec4& b) { return _mm_add_ps(a.v, b.v); }
inline fvec4 operator-(const fvec4& a, const fvec4& b) { return _mm_sub_ps(a.v, b.v); }
inline fvec4 operator*(const fvec4& a, const fvec4& b) { return _mm_mul_ps(a.v, b.v); }
inline fvec4 operator/(const fvec4& a, const fvec4& b) { return _mm_div_ps(a.v, b.v); }
inline fvec4 operator-(const fvec4& a) { return _mm_sub_ps(_mm_setzero_ps(), a.v); }
inline fvec4 min(const fvec4& a, const fvec4& b) { return _mm_min_ps(a.v, b.v); }
inline fvec4 max(const fvec4& a, const fvec4& b) { return _mm_max_ps(a.v, b.v); }
inline fvec4 operator<(const fvec4& a, const fvec4& b) { return _mm_cmplt_ps(a.v, b.v); }
inline fvec4 operator>(const fvec4& a, const fvec4& b) { return _mm_cmplt_ps(b.v, a.v); }
inline fvec4 operator<=(const fvec4& a, const fvec4& b) { return _mm_cmpnlt_ps(b.v, a.v); }
inline fvec4 operator&(const fvec4& a, const fvec4& b) { return _mm_and_ps(a.v, b.v); }
inline fvec4 operator|(const fvec4& a, const fvec4& b) { return _mm_or_ps(a.v, b.v); }
inline fvec4 operator^(const fvec4& a, const fvec4& b) { return _mm_xor_ps(a.v, b.v); }

// A point is two fvec4 (x lanes, y lanes); four homographies are nine fvec4,
// row-major, lane k holding the k-th one.

// In every lane, the homography taking the unit-square corners (0, 0), (0, 1),
// (1, 1), (1, 0) onto p0, p1, p2, p3.
void homography4_from_4pt(const fvec4* p0, const fvec4* p1, const fvec4* p2, const fvec4* p3,
                          fvec4* H);

// In every lane, the homography taking si onto di (not normalised).
void homography4_from_4corresp(const fvec4* s0, const fvec4* s1, const fvec4* s2,
                               const fvec4* s3, const fvec4* d0, const fvec4* d1,
                               const fvec4* d2, const fvec4* d3, fvec4* H);

// The lane-wise and the scalar mapping round alike: same operations, same order.
void homography4_transform(const fvec4* p, const fvec4* H, fvec4* out);
void homography_transform(const float* p, const float H[3][3], float* out);

// RANSAC homography from src to dst, four hypotheses per iteration. Point i is
// the two floats at src (dst) plus i * stride bytes. Writes the best homography
// to H, and when given the mask (255 inlier, 0 outlier) and the inliers packed
// in input order (the inlier arrays may be src and dst themselves, with 8-byte
// strides). Returns the support, which is the number of inliers written; 0
// when n <= 4, and then nothing is written.
int ransac_h4(const float* src, int src_stride, const float* dst, int dst_stride, int n,
              int max_iter, float threshold, int stop_support, float H[3][3], char* mask,
              float* src_inliers, float* dst_inliers);

// The homography from src to dst (H[2][2] = 1) that minimises the sum of
// the squared distances between H applied to src and dst, over n point pairs
// given as for ransac_h4: a direct linear fit in normalised coordinates, then
// Gauss-Newton steps on those distances. False, and H untouched, for fewer
// than four pairs or pairs that fix no homography (collinear points, say).
bool fit_homography(const float* src, int src_stride, const float* dst, int dst_stride, int n, float H[3][3]);

#endif
