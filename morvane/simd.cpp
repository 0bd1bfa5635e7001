#include "morvane/simd.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#endif

namespace morvane {
namespace simd {

bool processor_has_avx2()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    // These also check that the system saves the wide registers.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // Not a feature every compiler's builtin names; the conversions work on
    // the AVX registers, whose saving the AVX check covers.
    unsigned a = 0, b = 0, c = 0, d = 0;
    return avx2 && __get_cpuid(1, &a, &b, &c, &d) && (c >> 29 & 1);
#else
    return false;
#endif
}

const bool has_avx2 = processor_has_avx2();
std::atomic<bool> wide_kernels(has_avx2);

void force_baseline(bool on)
{
    wide_kernels.store(!on && has_avx2, std::memory_order_relaxed);
}

}
}
