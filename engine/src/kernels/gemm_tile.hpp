// The blocked GEMM over a vector type S (simd_avx2.hpp / simd_avx512.hpp), included by the
// translation unit built for S. Everything here has internal linkage.
#pragma once

#include <utility>

#include "kernels/gemm.hpp"

namespace MNN {
namespace kernels {
namespace {

// Local, so that no out-of-line standard-library copy is built with this file's instruction set.
constexpr int minInt(int a, int b) { return a < b ? a : b; }

// R rows of A (STEP floats apart) against NB panels of B, accumulated in R * NB registers;
// the first L lanes of each quad of K.
template <class S, int STEP, int L, int R, int NB>
void gemmTile(const GemmArgs& g, int m0, int panel0) {
    using Reg = typename S::Reg;
    constexpr int V = S::kLanes;
    const size_t kRows = size_t(g.taps) * g.kQuads * 4;
    const size_t panelStride = kRows * V;
    const float* b = g.b + size_t(panel0) * panelStride;
    Reg acc[R][NB];
#pragma GCC unroll 4
    for (int n = 0; n < NB; ++n) {
        Reg init = g.bias ? S::load(g.bias + (panel0 + n) * V) : S::zero();
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) acc[r][n] = init;
    }
    for (int t = 0; t < g.taps; ++t) {
        const float* a = g.a + (g.tapOffsets ? g.tapOffsets[t] : 0) + ptrdiff_t(m0) * STEP;
        for (int kq = 0; kq < g.kQuads; ++kq, a += g.aQuadStride, b += 4 * V) {
#pragma GCC unroll 4
            for (int l = 0; l < L; ++l) {
                Reg bv[NB];
#pragma GCC unroll 4
                for (int n = 0; n < NB; ++n) bv[n] = S::load(b + n * panelStride + l * V);
#pragma GCC unroll 16
                for (int r = 0; r < R; ++r) {
                    Reg av = S::set1(a[r * STEP + l]);
#pragma GCC unroll 4
                    for (int n = 0; n < NB; ++n) acc[r][n] = S::fmadd(av, bv[n], acc[r][n]);
                }
            }
        }
    }
    const Reg lo = S::set1(g.clamp.lo), hi = S::set1(g.clamp.hi);
    constexpr int quadsPerPanel = V / 4, B = S::kRowBlock, blocked = R / B * B;
    // Every loop here has constant bounds and unrolls fully, so that the accumulators are
    // only ever named by constants and stay in registers.
#pragma GCC unroll 4
    for (int n = 0; n < NB; ++n) {
        const int quad = (panel0 + n) * quadsPerPanel;
        const int quads = minInt(quadsPerPanel, g.nQuads - quad);
        // A panel past C's columns stores nothing, and its pointer stays inside C.
        float* c = g.c + size_t(quads > 0 ? quad : 0) * g.cQuadStride + size_t(m0) * 4;
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) acc[r][n] = S::clamp(acc[r][n], lo, hi);
        if (quads == quadsPerPanel) {
#pragma GCC unroll 4
            for (int r = 0; r < blocked; r += B) {
                Reg rows[B];
#pragma GCC unroll 4
                for (int j = 0; j < B; ++j) rows[j] = acc[r + j][n];
                S::storeRowBlock(c + r * 4, g.cQuadStride, rows);
            }
#pragma GCC unroll 16
            for (int r = blocked; r < R; ++r) S::storeQuads(c + r * 4, g.cQuadStride, acc[r][n], quads);
        } else if (quads > 0) {
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) S::storeQuads(c + r * 4, g.cQuadStride, acc[r][n], quads);
        }
    }
}

using TileFn = void (*)(const GemmArgs&, int, int);

// The tile kernel for `rows` rows (1..MR), `panels` panels (1..NBMAX), rows of A 4 or 8 floats
// apart and 4 or 3 lanes per quad.
template <class S, int MR, int NBMAX, int... I>
TileFn tileFor(int rows, int panels, int step, int lanes, std::integer_sequence<int, I...>) {
    constexpr int tiles = MR * NBMAX;
    static constexpr TileFn fns[] = {
        gemmTile<S, 4 + 4 * (I / tiles % 2), 4 - I / (2 * tiles), I % MR + 1, I / MR % NBMAX + 1>...};
    return fns[(4 - lanes) * 2 * tiles + (step / 4 - 1) * tiles + (panels - 1) * MR + rows - 1];
}

// Column panels in groups of up to NBMAX, each swept over every MR-row tile of A, so a
// group of panels stays in cache while A streams past it.
template <class S, int MR, int NBMAX>
void gemmBlocked(const GemmArgs& g) {
    constexpr int V = S::kLanes;
    const int panels = (g.nQuads * 4 + V - 1) / V;
    for (int p = 0; p < panels; p += NBMAX) {
        const int nb = minInt(NBMAX, panels - p);
        for (int m0 = 0; m0 < g.m; m0 += MR)
            tileFor<S, MR, NBMAX>(minInt(MR, g.m - m0), nb, g.aStep, g.quadLanes,
                                  std::make_integer_sequence<int, 4 * MR * NBMAX>())(g, m0, p);
    }
}

}  // namespace
}  // namespace kernels
}  // namespace MNN
