// Built with AVX-512F (see engine/CMakeLists.txt); called only when the CPU has it.
#include "kernels/simd_avx512.hpp"
#include "kernels/depthwise_tile.hpp"

namespace MNN {
namespace kernels {

void depthwiseRowsAvx512(const DepthwiseRows& rows) { depthwiseRowsAt<Avx512>(rows); }

}  // namespace kernels
}  // namespace MNN
