// Built with AVX-512F (see engine/CMakeLists.txt); called only when the CPU has it.
#include "kernels/simd_avx512.hpp"
#include "kernels/gemm_tile.hpp"

namespace MNN {
namespace kernels {

// 12 rows x 32 columns: 24 accumulators, 2 panel registers, broadcasts from memory.
void gemmAvx512(const GemmArgs& args) { gemmBlocked<Avx512, 12, 2>(args); }

}  // namespace kernels
}  // namespace MNN
