#ifndef MORVANE_KMEANTREE_KERNELS_H
#define MORVANE_KMEANTREE_KERNELS_H

// The sums of the vocabulary tree's descent, on 256-float means and
// descriptors (means 16-byte aligned): the exact ones that decide, and
// single-precision ones that decide faster where they are certain, on the
// widest unit the processor offers.

#include "morvane/kmeantree.h"

#include <cstdint>

namespace morvane {
namespace tree_kernels {

const int dims = kmean_tree::descriptor_size;

// Squared distances, float differences squared and summed in double, in
// four lanes: one mean alone gives bit for bit what it gets among four.
void distances4(const float* const m[4], const float* x, double out[4]);
double distance1(const float* m, const float* x);

// The slot of the nearest of four means by the double sums, the lowest among
// equally near ones; bit i of present tells whether slot i counts.
int exact_child(const float* const m[4], unsigned present, const float* d);

// In single precision, within 40 roundings of the double sums.
void approx_distances4(const float* const m[4], const float* x, float out[4]);
// The sum of squares of x.
float approx_norm2(const float* x);
// Half precision (IEEE binary16), for the means' differences of the packed
// tree: the nearest half of a float of magnitude below 65520, and a half as
// the float it is exactly.
uint16_t to_half(float f);
float from_half(uint16_t h);
// The dot products of x with three vectors of halves that lie one after the
// other, in single precision: each within 40 roundings of 2^-24 of the sum
// of |x| |h| products.
void half_dots3(const uint16_t* h, const float* x, float out[3]);

}
}

#endif
