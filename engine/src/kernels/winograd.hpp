// Dense 3x3, stride 1 convolutions through Winograd's minimal filtering F(m x m, 3 x 3).
//
// The output plane is cut into m x m tiles, each computed from an (m + 2)^2 window of the
// input. Windows and weights are taken into the transform domain, where the convolution is
// one independent matrix product per position of the (m + 2)^2 grid: for position p,
// V_p[tiles x outC] = U_p[tiles x inC] * W_p[inC x outC], run by gemm() over a block of
// tiles at a time. The output transform takes V back to the m x m tiles, adding the bias
// and clamping. Supported tiles: m = 2 (4 x 4 windows) and m = 4 (6 x 6 windows, points
// 0, +-1, +-2 and infinity).
#pragma once

#include <cstddef>

#include "kernels/conv_shape.hpp"
#include "kernels/cpu_features.hpp"
#include "kernels/gemm.hpp"

namespace MNN {
namespace kernels {

// Whether the shape is one the Winograd kernel computes: 3x3, stride 1, no dilation.
bool winogradApplies(const ConvShape& s);

// The tile edge m that runs this shape fastest on this machine, or 0 when the GEMM paths
// of conv2d() beat both.
int winogradTile(SimdLevel level, const ConvShape& s);

// Floats of the transformed weights for tile m.
size_t winogradWeightFloats(SimdLevel level, int tile, int inC, int outC);

// Transforms 3x3 weights as packConvWeights() packed them into the per-position products'
// B matrices (winogradWeightFloats floats, every one written).
void transformWinogradWeights(SimdLevel level, int tile, const float* packedConvWeights, int inC, int outC,
                              float* transformed);

size_t winogradScratchFloats(SimdLevel level, int tile, const ConvShape& s);

// One image, as conv2d(): in is [inQuads][inH][inW][4], out [outQuads][outH][outW][4];
// bias holds at least outQuads * 4 floats.
void winogradConv2d(SimdLevel level, int tile, const ConvShape& s, const float* transformedWeights,
                    const float* bias, Clamp clamp, const float* in, float* out, float* scratch);

}  // namespace kernels
}  // namespace MNN
