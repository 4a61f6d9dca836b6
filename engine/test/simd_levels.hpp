// The instruction-set levels the kernels are tested at: every one this CPU runs.
#pragma once

#include <vector>

#include "kernels/cpu_features.hpp"

namespace MNN::test {

inline std::vector<SimdLevel> runnableLevels() {
    std::vector<SimdLevel> levels;
    for (SimdLevel l : {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512})
        if (simdLevelSupported(l)) levels.push_back(l);
    return levels;
}

inline const char* nameOf(SimdLevel l) {
    return l == SimdLevel::Avx512 ? "avx512" : l == SimdLevel::Avx2 ? "avx2" : "scalar";
}

}  // namespace MNN::test
