// The elementwise loops compiled for AVX2 with FMA, chosen at run time on CPUs that have both.
#include <cmath>
#include <cstdint>

#include "kernels/cpu_features.hpp"
#include "ops/elementwise_loops.hpp"
#include "ops/elementwise_math.hpp"

// After the headers, so that only the loops below (and what inlines into them) use AVX2.
#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace MNN {
namespace elementwise {
namespace avx2 {
#include "ops/unary_loops.inc"
#include "ops/binary_loops.inc"
}  // namespace avx2
}  // namespace elementwise
}  // namespace MNN

#pragma GCC pop_options

namespace MNN {
namespace elementwise {

const Loops* avx2Loops() {
    static const bool supported = simdLevelSupported(SimdLevel::Avx2);
    static const Loops set{avx2::unary, avx2::activation, avx2::binary};
    return supported ? &set : nullptr;
}

}  // namespace elementwise
}  // namespace MNN
