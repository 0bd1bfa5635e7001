#ifndef MORVANE_MYLKPYRAMID_AVX2_H
#define MORVANE_MYLKPYRAMID_AVX2_H

// The flow's wide kernels (see simd.h); n is at least 8.

#include "morvane/simd.h"

namespace morvane {
namespace avx2 {

// n 8-bit pixels as floats.
MORVANE_AVX2 void widen(const unsigned char* src, int n, float* out);
// n bilinear samples between the rows upper and lower (n + 1 floats each):
// a, a1 = 1 - a the weights across, b, b1 = 1 - b down.
MORVANE_AVX2 void bilinear(const float* upper, const float* lower, float* d, int n, float a, float a1, float b,
                           float b1);

}
}

#endif
