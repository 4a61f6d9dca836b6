#include "kernels/gemm.hpp"

#include <algorithm>
#include <limits>

namespace MNN {
namespace kernels {

Clamp noClamp() { return {-std::numeric_limits<float>::max(), std::numeric_limits<float>::max()}; }

void gemm(SimdLevel level, const GemmArgs& args) {
    switch (level) {
        case SimdLevel::Avx512: return gemmAvx512(args);
        case SimdLevel::Avx2: return gemmAvx2(args);
        case SimdLevel::Scalar: return gemmScalar(args);
    }
}

namespace {
constexpr int kScalarPanel = gemmPanelWidth(SimdLevel::Scalar);
constexpr int kScalarRows = 4;

// Rows [m0, m0 + rows) against one panel of B; loops the compiler can vectorise.
void scalarTile(const GemmArgs& g, int m0, int rows, int panel) {
    const size_t kRows = size_t(g.kQuads) * 4;
    const float* b = g.b + size_t(panel) * kRows * kScalarPanel;
    float acc[kScalarRows][kScalarPanel];
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < kScalarPanel; ++j) acc[r][j] = g.bias ? g.bias[panel * kScalarPanel + j] : 0.f;
    for (int kq = 0; kq < g.kQuads; ++kq) {
        const float* a = g.a + kq * g.aQuadStride + size_t(m0) * 4;
        for (int l = 0; l < 4; ++l) {
            const float* bk = b + (size_t(kq) * 4 + l) * kScalarPanel;
            for (int r = 0; r < rows; ++r) {
                float av = a[r * 4 + l];
                for (int j = 0; j < kScalarPanel; ++j) acc[r][j] += av * bk[j];
            }
        }
    }
    int quads = std::min(kScalarPanel / 4, g.nQuads - panel * (kScalarPanel / 4));
    for (int q = 0; q < quads; ++q) {
        float* c = g.c + size_t(panel * (kScalarPanel / 4) + q) * g.cQuadStride + size_t(m0) * 4;
        for (int r = 0; r < rows; ++r)
            for (int l = 0; l < 4; ++l) c[r * 4 + l] = std::min(std::max(acc[r][q * 4 + l], g.clamp.lo), g.clamp.hi);
    }
}
}  // namespace

void gemmScalar(const GemmArgs& g) {
    int panels = (g.nQuads * 4 + kScalarPanel - 1) / kScalarPanel;
    for (int p = 0; p < panels; ++p)
        for (int m0 = 0; m0 < g.m; m0 += kScalarRows) scalarTile(g, m0, std::min(kScalarRows, g.m - m0), p);
}

}  // namespace kernels
}  // namespace MNN
