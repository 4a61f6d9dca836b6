// Built with AVX2 and FMA (see engine/CMakeLists.txt); called only when the CPU has them.
#include "kernels/simd_avx2.hpp"
#include "kernels/gemm_tile.hpp"

namespace MNN {
namespace kernels {

// 6 rows x 16 columns: 12 accumulators, 2 panel registers and a broadcast in 16 registers.
void gemmAvx2(const GemmArgs& args) { gemmBlocked<Avx2, 6, 2>(args); }

}  // namespace kernels
}  // namespace MNN
