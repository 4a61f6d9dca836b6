// Depthwise 2-D convolution and its transposed form, directly on NC4HW4 planes: the 4
// channels of a quad are independent lanes sharing every address computation.
#pragma once

#include <cstddef>

#include "kernels/conv_shape.hpp"
#include "kernels/cpu_features.hpp"
#include "kernels/gemm.hpp"

namespace MNN {
namespace kernels {

// Weights [channels][taps] as [quad][tap][4], padding lanes zero.
size_t depthwiseWeightFloats(int channels, int taps);
void packDepthwiseWeights(const float* weights, int channels, int taps, float* packed);

// One image: shape.inC == shape.outC; bias holds outQuads * 4 floats.
void depthwise2d(SimdLevel level, const ConvShape& shape, const float* packedWeights, const float* bias,
                 Clamp clamp, const float* in, float* out);

// The transposed depthwise convolution of one image (shape.in* is its input).
void depthwiseDeconv2d(const ConvShape& shape, const float* packedWeights, const float* bias, Clamp clamp,
                       const float* in, float* out);

// One output row of one quad, as the per-level span kernels see it.
struct DepthwiseRow {
    const float* in;       // the quad's input plane, [inH][inW][4]
    const float* weights;  // the quad's [kH][kW][4]
    const float* bias;     // the quad's 4 biases
    float* out;            // the output row, [outW][4]
    int inW, kW, strideX, dilateX, padLeft;
    int iy0, dilateY;      // input row of tap row 0
    int kyBegin, kyEnd;    // the tap rows that fall inside the input
    Clamp clamp;
};

// Output pixels [ox0, ox1) of a row, per instruction-set level.
void depthwiseSpanScalar(const DepthwiseRow& row, int ox0, int ox1);
void depthwiseSpanAvx2(const DepthwiseRow& row, int ox0, int ox1);
void depthwiseSpanAvx512(const DepthwiseRow& row, int ox0, int ox1);

}  // namespace kernels
}  // namespace MNN
