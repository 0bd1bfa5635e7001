#ifndef MORVANE_PATCHTAGGER_AVX2_H
#define MORVANE_PATCHTAGGER_AVX2_H

// The patch descriptor's wide kernels (see simd.h).

#include "morvane/simd.h"

#include <cstdint>

namespace morvane {

// Where the window's pixels sample the patch: the 2x3 map of
// cvGetQuadrangleSubPix moved to the window's corner.
struct window_terms {
    double A11, A12, A13, A21, A22, A23;
};

namespace avx2 {

// Bilinear samples of a win_w x win_h window (multiples of 8) of an image of
// w x h pixels whose borders are repeated far enough around origin (row
// stride ps), bit for bit as cvGetQuadrangleSubPix.
MORVANE_AVX2 void sample_padded(const uint8_t* origin, int ps, int w, int h, const window_terms& m, int win_w,
                                int win_h, float* dst);
// Every value v of the 16x16 patch p becomes 0.5 + (v - mu) * weight * k.
MORVANE_AVX2 void normalise(float* p, const float* weight, double mu, float k);
// The gradient table's indices of a 17-pixel-wide patch of n rows.
MORVANE_AVX2 void gradient_indices(const uint8_t* const* rows, int n, uint16_t (*idx)[16]);

}
}

#endif
