/*
 * Asks the CPU which instruction sets it has and settles on the highest level it can run.
 */
#include "kernels/cpu_features.hpp"

namespace MNN {

bool simdLevelSupported(SimdLevel level) {
    switch (level) {
        case SimdLevel::Scalar: return true;
        case SimdLevel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case SimdLevel::Avx512:
            // Requiring AVX2 and FMA as well makes each level imply the ones below it.
            return __builtin_cpu_supports("avx512f") && simdLevelSupported(SimdLevel::Avx2);
    }
    return false;
}

SimdLevel detectedSimdLevel() {
    // Detected on the first call, then reused.
    static const SimdLevel level = simdLevelSupported(SimdLevel::Avx512) ? SimdLevel::Avx512
                                   : simdLevelSupported(SimdLevel::Avx2)  ? SimdLevel::Avx2
                                                                          : SimdLevel::Scalar;
    return level;
}

}  // namespace MNN
