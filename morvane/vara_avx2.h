#ifndef MORVANE_VARA_AVX2_H
#define MORVANE_VARA_AVX2_H

// The detector's wide kernels (see simd.h).

#include "morvane/simd.h"

namespace morvane {
namespace avx2 {

// The responses of the pixels of row from x0 while whole vectors of 32 fit
// before x1, as the baseline scan gives them; returns where it stopped.
MORVANE_AVX2 int scan_row(const unsigned char* row, short* out, int x0, int x1, const short* d, int nb, int R,
                          int t);

}
}

#endif
