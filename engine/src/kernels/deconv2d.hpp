// Transposed 2-D convolution as GEMM + col2im over NC4HW4 planes: each input pixel times B
// gives its contribution to every (tap, output channel), which is then added into the output
// pixel that tap reaches.
#pragma once

#include <cstddef>

#include "kernels/conv_shape.hpp"
#include "kernels/cpu_features.hpp"
#include "kernels/gemm.hpp"

namespace MNN {
namespace kernels {

// B has one row per input channel (padded to quads) and one column per (tap, output channel
// padded to quads): column tap * outQuads * 4 + o.
size_t deconvWeightFloats(SimdLevel level, int inC, int outC, int taps);

// Packs weights [inC][outC][kH][kW] into B (deconvWeightFloats floats, every one written).
void packDeconvWeights(SimdLevel level, const float* weights, int inC, int outC, int kH, int kW, float* packed);

size_t deconv2dScratchFloats(SimdLevel level, const ConvShape& shape);

// One image (shape.in* is the input of the transposed convolution); bias holds outQuads * 4 floats.
void deconv2d(SimdLevel level, const ConvShape& shape, const float* packedWeights, const float* bias, Clamp clamp,
              const float* in, float* out, float* scratch);

}  // namespace kernels
}  // namespace MNN
