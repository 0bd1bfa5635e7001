#ifndef MORVANE_PATCH_INDEX_AVX2_H
#define MORVANE_PATCH_INDEX_AVX2_H

// The patch index's wide kernel (see simd.h).

#include "morvane/simd.h"

#include <cstddef>
#include <cstdint>

namespace morvane {
namespace avx2 {

// The shortlist of the count codes nearest to code by Hamming distance, as
// patch_index's baseline search makes it: at most 8 entries, nearest first,
// each the distance above the code's index. Returns how many.
MORVANE_AVX2 int patch_shortlist(const uint64_t* codes, size_t count, uint64_t code, uint64_t* best);

}
}

#endif
