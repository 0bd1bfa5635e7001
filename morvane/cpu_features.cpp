#include "morvane/cpu_features.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#endif

namespace morvane {

cpu_features detect_cpu_features()
{
    cpu_features f;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    // These also check that the system saves the wide registers.
    f.avx = __builtin_cpu_supports("avx");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    // Not a feature every compiler's builtin names; the conversions work on
    // the AVX registers, whose saving the AVX check covers.
    unsigned a = 0, b = 0, c = 0, d = 0;
    f.f16c = f.avx && __get_cpuid(1, &a, &b, &c, &d) && (c >> 29 & 1);
#endif
    return f;
}

}
