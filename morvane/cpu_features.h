#ifndef MORVANE_CPU_FEATURES_H
#define MORVANE_CPU_FEATURES_H

// What the processor running the program offers beyond the baseline the
// build targets: the wider kernels are compiled beside the baseline ones and
// chosen at run time by these flags.

namespace morvane {

struct cpu_features {
    bool avx = false;
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;  // conversions between half and single precision
};

cpu_features detect_cpu_features();

// Detected once, on the first call.
inline const cpu_features& cpu()
{
    static const cpu_features features = detect_cpu_features();
    return features;
}

}

#endif
