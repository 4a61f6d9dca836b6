// Built with AVX2 and FMA (see engine/CMakeLists.txt); called only when the CPU has them.
#include "kernels/simd_avx2.hpp"
#include "kernels/depthwise_tile.hpp"

namespace MNN {
namespace kernels {

void depthwiseRowsAvx2(const DepthwiseRows& rows) { depthwiseRowsAt<Avx2>(rows); }

}  // namespace kernels
}  // namespace MNN
