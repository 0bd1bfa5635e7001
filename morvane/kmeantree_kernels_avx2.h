#ifndef MORVANE_KMEANTREE_KERNELS_AVX2_H
#define MORVANE_KMEANTREE_KERNELS_AVX2_H

// The vocabulary tree's wide kernels (see simd.h): the single-precision sums
// of kmeantree_kernels.h, within the bounds it gives.

#include "morvane/simd.h"

#include <cstdint>

namespace morvane {
namespace avx2 {

MORVANE_AVX2_FMA void float_distances4(const float* const m[4], const float* x, float out[4]);
MORVANE_AVX2_FMA float float_norm2(const float* x);
MORVANE_AVX2_FMA void half_dots3(const uint16_t* h, const float* x, float out[3]);

}
}

#endif
