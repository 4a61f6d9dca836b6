// Dense 2-D convolution as im2col + GEMM over NC4HW4 planes.
//
// The GEMM's rows are output pixels and its columns output channels; its depth runs over
// (tap, input channel quad, lane): row (tap * inQuads + q) * 4 + lane of B holds input
// channel q * 4 + lane at that tap. A 1x1, stride 1, unpadded convolution reads the input
// plane as A directly; one of stride 1 or 2 along x reads its windows in place (from a
// zero-padded copy when they leave the input), an output row at a time; any other packs
// blocks of im2col rows into scratch.
#pragma once

#include <cstddef>

#include "kernels/conv_shape.hpp"
#include "kernels/cpu_features.hpp"
#include "kernels/gemm.hpp"

namespace MNN {
namespace kernels {

// Floats of B for these channel counts and taps (the bias takes packedColumns(outC) floats).
size_t convWeightFloats(SimdLevel level, int inC, int outC, int taps);

// Packs weights [outC][inC][kH][kW] into B (convWeightFloats floats, every one written).
void packConvWeights(SimdLevel level, const float* weights, int inC, int outC, int kH, int kW, float* packed);

size_t conv2dScratchFloats(SimdLevel level, const ConvShape& shape);

// One image: in is [inQuads][inH][inW][4], out [outQuads][outH][outW][4].
void conv2d(SimdLevel level, const ConvShape& shape, const float* packedWeights, const float* bias, Clamp clamp,
            const float* in, float* out, float* scratch);

}  // namespace kernels
}  // namespace MNN
