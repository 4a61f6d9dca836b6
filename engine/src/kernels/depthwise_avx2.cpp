// Built with AVX2 and FMA (see engine/CMakeLists.txt); called only when the CPU has them.
#include "kernels/simd_avx2.hpp"
#include "kernels/depthwise_tile.hpp"

namespace MNN {
namespace kernels {

void depthwiseSpanAvx2(const DepthwiseRow& row, int ox0, int ox1) { depthwiseSpanFor<Avx2>(row, ox0, ox1); }

}  // namespace kernels
}  // namespace MNN
