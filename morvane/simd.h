#ifndef MORVANE_SIMD_H
#define MORVANE_SIMD_H

// The one dispatch of the library's wide kernels. The build targets the
// baseline processor (SSE2); the wide kernels of a module live in a file of
// their own, <module>_avx2.cpp, declared in <module>_avx2.h in the namespace
// morvane::avx2, and the module calls them where simd::wide() says so, its
// own baseline kernels otherwise:
//
//     if (morvane::simd::wide())
//         return morvane::avx2::widen(src, n, out);
//     ... the baseline kernel ...
//
// Both give the same results, bit for bit (the tree's single-precision sums:
// within the same bounds, and so the same words), which the tests check by
// running each kernel both ways (force_baseline).

#include <atomic>

// The mark of a wide kernel, on its declaration and its definition alike:
// compiled for the AVX2 level, which processors with AVX2, FMA and F16C run.
// Only the marked functions are, so that whatever else a kernel's file holds,
// or a kernel calls from elsewhere, runs on any processor. Kernels that must
// round as the baseline ones do are MORVANE_AVX2: with no FMA in reach the
// compiler cannot fuse their multiplies and adds on its own (GCC would);
// those that fuse on purpose (the tree's single-precision sums) are
// MORVANE_AVX2_FMA.
#define MORVANE_AVX2 __attribute__((target("avx2")))
#define MORVANE_AVX2_FMA __attribute__((target("avx2,fma,f16c")))

namespace morvane {
namespace simd {

// Whether this processor runs the AVX2 level, the system saving its wide
// registers.
bool processor_has_avx2();

// Set from the processor at start-up (false before, which is always sound).
extern std::atomic<bool> wide_kernels;

// Whether calls take the wide kernels: the processor runs them and the tests
// have not asked for the baseline ones.
inline bool wide()
{
    return wide_kernels.load(std::memory_order_relaxed);
}

// For tests: true makes every call take the baseline kernels on any
// processor, false again the widest it runs.
void force_baseline(bool on);

}
}

#endif
