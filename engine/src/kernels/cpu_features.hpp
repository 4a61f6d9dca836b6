// Run-time choice of the SIMD instruction set the fast kernels use.
#pragma once

namespace MNN {

enum class SimdLevel { Scalar, Avx2, Avx512 };

// The best level this CPU runs (AVX2 needs FMA too; AVX-512 means AVX-512F).
SimdLevel detectedSimdLevel();

// Whether this CPU can run kernels built for `level`.
bool simdLevelSupported(SimdLevel level);

}  // namespace MNN
