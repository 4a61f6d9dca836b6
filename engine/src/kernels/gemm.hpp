// Register- and cache-blocked matrix product over the engine's packed layouts.
//
// A (M x K) and C (M x N) are held like NC4HW4 planes: element (m, k) of A is at
// a[(k / 4) * aQuadStride + m * 4 + k % 4], so a convolution input or output plane is a
// matrix with pixels as rows without any copy. A may also be the windows of a convolution
// read in place: K then runs over taps, each a plane of kQuads quads starting at its own
// offset, and consecutive rows of A may be 2 pixels apart (stride 2). B (K x N) is packed once
// into panels of gemmPanelWidth() columns: element (k, n) at packedIndex(k, n, kRows, panelWidth).
#pragma once

#include <cstddef>

#include "kernels/cpu_features.hpp"

namespace MNN {
namespace kernels {

// Bounds every result is clamped to (the fused ReLU / ReLU6).
struct Clamp {
    float lo;
    float hi;
};
Clamp noClamp();

struct GemmArgs {
    const float* a;
    size_t aQuadStride;  // floats between consecutive groups of 4 columns of A (within a tap)
    int m;
    int kQuads;          // quads of K per tap; rows of B beyond the real K must be zero
    const float* b;      // packed, kRows = taps * kQuads * 4
    const float* bias;   // one per column, padded with zeros to the panels; null for none
    float* c;
    size_t cQuadStride;  // floats between consecutive groups of 4 columns of C
    int nQuads;          // columns of C written, in groups of 4
    Clamp clamp;
    // A read as convolution windows:
    int aStep = 4;                          // floats between consecutive rows of A: 4, or 8
    int taps = 1;
    const ptrdiff_t* tapOffsets = nullptr;  // where each tap's part of A starts (null: one tap at a)
    // Columns of A in use in every quad: 4, or 3 when only lanes 0-2 of each quad are nonzero
    // in B (three input channels), which skips the fourth.
    int quadLanes = 4;
};

constexpr int gemmPanelWidth(SimdLevel level) { return level == SimdLevel::Avx512 ? 16 : 8; }

inline size_t packedIndex(size_t k, size_t n, size_t kRows, size_t panelWidth) {
    return (n / panelWidth) * kRows * panelWidth + k * panelWidth + n % panelWidth;
}
// Columns of a packed B, padded to whole panels (also the length of its bias).
inline size_t packedColumns(size_t n, SimdLevel level) {
    size_t w = gemmPanelWidth(level);
    return (n + w - 1) / w * w;
}

// C = clamp(A * B + bias), for the first nQuads * 4 columns of C.
void gemm(SimdLevel level, const GemmArgs& args);

// The per-level implementations behind gemm().
void gemmScalar(const GemmArgs& args);
void gemmAvx2(const GemmArgs& args);
void gemmAvx512(const GemmArgs& args);

}  // namespace kernels
}  // namespace MNN
