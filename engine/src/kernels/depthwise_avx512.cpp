// Built with AVX-512F (see engine/CMakeLists.txt); called only when the CPU has it.
#include "kernels/simd_avx512.hpp"
#include "kernels/depthwise_tile.hpp"

namespace MNN {
namespace kernels {

void depthwiseSpanAvx512(const DepthwiseRow& row, int ox0, int ox1) { depthwiseSpanFor<Avx512>(row, ox0, ox1); }

}  // namespace kernels
}  // namespace MNN
