/*
 * Routes a matrix product to the kernel of the given instruction-set level and supplies the
 * portable one. The scalar path walks B one packed panel at a time and, for each panel, sweeps the
 * rows of A in tiles of up to four. A tile starts its accumulators at the bias, adds the products
 * over all of K, and only then clamps and stores, so C is written once per element.
 */
#include "kernels/gemm.hpp"

#include <algorithm>
#include <limits>

namespace MNN {
namespace kernels {

// The bounds are finite, so an infinite sum is clamped to the largest float of its sign.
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

// R rows from m0 against one panel of B; fixed-size loops the compiler keeps in registers.
template <int R>
void scalarTile(const GemmArgs& g, int m0, int panel) {
    const size_t kRows = size_t(g.taps) * g.kQuads * 4;
    const float* b = g.b + size_t(panel) * kRows * kScalarPanel;
    float acc[R][kScalarPanel];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < kScalarPanel; ++j) acc[r][j] = g.bias ? g.bias[panel * kScalarPanel + j] : 0.f;
    for (int t = 0; t < g.taps; ++t) {
        const float* tap = g.a + (g.tapOffsets ? g.tapOffsets[t] : 0) + ptrdiff_t(m0) * g.aStep;
        for (int kq = 0; kq < g.kQuads; ++kq) {
            const float* a = tap + kq * g.aQuadStride;
            // b advances through the whole panel without resets, so taps, quads and lanes must
            // nest in packing order.
            for (int l = 0; l < 4; ++l, b += kScalarPanel)
                for (int r = 0; r < R; ++r) {
                    const float av = a[r * g.aStep + l];
                    for (int j = 0; j < kScalarPanel; ++j) acc[r][j] += av * b[j];
                }
        }
    }
    // The last panel may be half used: with nQuads = 3, panel 1 stores min(2, 3 - 2) = 1 quad.
    const int quads = std::min(kScalarPanel / 4, g.nQuads - panel * (kScalarPanel / 4));
    for (int q = 0; q < quads; ++q) {
        float* c = g.c + size_t(panel * (kScalarPanel / 4) + q) * g.cQuadStride + size_t(m0) * 4;
        for (int r = 0; r < R; ++r)
            for (int l = 0; l < 4; ++l) c[r * 4 + l] = std::min(std::max(acc[r][q * 4 + l], g.clamp.lo), g.clamp.hi);
    }
}
}  // namespace

void gemmScalar(const GemmArgs& g) {
    int panels = (g.nQuads * 4 + kScalarPanel - 1) / kScalarPanel;
    for (int p = 0; p < panels; ++p)
        for (int m0 = 0; m0 < g.m; m0 += kScalarRows) {
            // With m = 10 the tiles take 4, 4 and 2 rows.
            switch (std::min(kScalarRows, g.m - m0)) {
                case 4: scalarTile<4>(g, m0, p); break;
                case 3: scalarTile<3>(g, m0, p); break;
                case 2: scalarTile<2>(g, m0, p); break;
                default: scalarTile<1>(g, m0, p); break;
            }
        }
}

}  // namespace kernels
}  // namespace MNN
