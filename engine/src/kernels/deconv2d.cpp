/*
 * Computes a transposed convolution from weights packed beforehand. Each run fills the output with
 * the bias, multiplies a block of input pixels by B into scratch, and adds those products to the
 * output pixels their taps reach. Blocks reuse the same scratch and may add to the same output
 * pixel, so the clamp waits until the last block is in.
 */
#include "kernels/deconv2d.hpp"

#include <cstdint>

#include <algorithm>

namespace MNN {
namespace kernels {

namespace {
constexpr size_t kBlockBytes = 256 * 1024;
constexpr int kRowGranule = 48;

int blockRows(const ConvShape& s) {
    const size_t colQuads = size_t(s.taps()) * s.outQuads();
    // One row of products takes colQuads * 16 bytes. With 9 taps and 8 output quads that is 1152
    // bytes, so 227 rows fit, rounded down to 192. At least 48 are taken even when they exceed the
    // budget, but never more than the input has.
    size_t rows = kBlockBytes / (colQuads * 16);
    rows = std::max<size_t>(kRowGranule, rows / kRowGranule * kRowGranule);
    return int(std::min<size_t>(rows, s.inPlane()));
}

// Adds the columns of input pixels [p0, p0 + rows) into the output pixels their taps reach.
void scatterRows(const ConvShape& s, const float* cols, int p0, int rows, float* out) {
    const int outQuads = s.outQuads();
    const size_t colStride = size_t(rows) * 4, outPlane4 = s.outPlane() * 4;
    for (int ky = 0; ky < s.kH; ++ky) {
        for (int kx = 0; kx < s.kW; ++kx) {
            // Scratch is laid out [tap][output quad][rows][4], as the GEMM wrote it.
            const float* tapCols = cols + size_t(ky * s.kW + kx) * outQuads * colStride;
            for (int p = p0; p < p0 + rows; ++p) {
                // In 64 bits: far taps of huge dilations may lie beyond int, outside the output.
                const int64_t oy = int64_t(p / s.inW) * s.strideY - s.padTop + int64_t(ky) * s.dilateY;
                const int64_t ox = int64_t(p % s.inW) * s.strideX - s.padLeft + int64_t(kx) * s.dilateX;
                // Padding crops the output: with strideX = 2, padLeft = 1 and kx = 0, input column
                // 0 maps to -1 and is dropped, while column 1 maps to 1.
                if (oy < 0 || oy >= s.outH || ox < 0 || ox >= s.outW) continue;
                const float* src = tapCols + size_t(p - p0) * 4;
                float* dst = out + (size_t(oy) * s.outW + ox) * 4;
                for (int q = 0; q < outQuads; ++q)
                    for (int l = 0; l < 4; ++l) dst[q * outPlane4 + l] += src[q * colStride + l];
            }
        }
    }
}
}  // namespace

size_t deconvWeightFloats(SimdLevel level, int inC, int outC, int taps) {
    return size_t((inC + 3) / 4) * 4 * packedColumns(size_t(taps) * ((outC + 3) / 4) * 4, level);
}

void packDeconvWeights(SimdLevel level, const float* weights, int inC, int outC, int kH, int kW, float* packed) {
    const int taps = kH * kW, outQuads = (outC + 3) / 4;
    const size_t kRows = size_t((inC + 3) / 4) * 4, panel = gemmPanelWidth(level);
    // Lanes that pad inC or outC to whole quads keep these zeros, so they add nothing to the
    // products.
    std::fill(packed, packed + deconvWeightFloats(level, inC, outC, taps), 0.f);
    for (int c = 0; c < inC; ++c) {
        for (int o = 0; o < outC; ++o) {
            const float* w = weights + (size_t(c) * outC + o) * taps;
            // With outC = 6 (2 quads), tap 1 and o = 5 go to column 13; columns 14 and 15 stay
            // zero.
            for (int t = 0; t < taps; ++t) packed[packedIndex(c, size_t(t) * outQuads * 4 + o, kRows, panel)] = w[t];
        }
    }
}

size_t deconv2dScratchFloats(SimdLevel level, const ConvShape& s) {
    if (s.inPlane() == 0) return 0;
    return size_t(blockRows(s)) * s.taps() * s.outQuads() * 4;
}

void deconv2d(SimdLevel level, const ConvShape& s, const float* packedWeights, const float* bias, Clamp clamp,
              const float* in, float* out, float* scratch) {
    const size_t outPlane = s.outPlane(), inPlane = s.inPlane();
    const int outQuads = s.outQuads();
    // The bias goes in once per output pixel here, and the GEMM gets none; otherwise it would be
    // added again for every tap that lands there.
    for (int q = 0; q < outQuads; ++q)
        for (size_t p = 0; p < outPlane; ++p)
            for (int l = 0; l < 4; ++l) out[(q * outPlane + p) * 4 + l] = bias[q * 4 + l];
    const int rowsPerBlock = blockRows(s);
    for (size_t p0 = 0; p0 < inPlane && outPlane > 0; p0 += rowsPerBlock) {
        const int rows = int(std::min<size_t>(rowsPerBlock, inPlane - p0));
        GemmArgs g;
        g.a = in + p0 * 4;
        g.aQuadStride = inPlane * 4;
        g.m = rows;
        g.kQuads = s.inQuads();
        g.b = packedWeights;
        g.bias = nullptr;
        g.c = scratch;
        g.cQuadStride = size_t(rows) * 4;
        g.nQuads = s.taps() * outQuads;
        // These are partial sums, so clamping them would change the total.
        g.clamp = noClamp();
        gemm(level, g);
        scatterRows(s, scratch, int(p0), rows, out);
    }
    for (size_t i = 0; i < outQuads * outPlane * 4; ++i) out[i] = std::min(std::max(out[i], clamp.lo), clamp.hi);
}

}  // namespace kernels
}  // namespace MNN
