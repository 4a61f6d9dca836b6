// The baseline build of the elementwise loops, and the choice between the builds.
#include "ops/elementwise_loops.hpp"

#include <cmath>
#include <cstdint>

#include "ops/elementwise_math.hpp"

namespace MNN {
namespace elementwise {
namespace baseline {
#include "ops/unary_loops.inc"
#include "ops/binary_loops.inc"
}  // namespace baseline

const Loops& baselineLoops() {
    static const Loops set{baseline::unary, baseline::activation, baseline::binary};
    return set;
}

const Loops& loops() {
    static const Loops& chosen = avx2Loops() ? *avx2Loops() : baselineLoops();
    return chosen;
}

}  // namespace elementwise
}  // namespace MNN
