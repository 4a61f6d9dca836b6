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
size_t depthwise2dScratchFloats(const ConvShape& shape);
void depthwise2d(SimdLevel level, const ConvShape& shape, const float* packedWeights, const float* bias,
                 Clamp clamp, const float* in, float* out, float* scratch);

// The transposed depthwise convolution of one image (shape.in* is its input).
void depthwiseDeconv2d(const ConvShape& shape, const float* packedWeights, const float* bias, Clamp clamp,
                       const float* in, float* out);

// One or two neighbouring output rows of one quad, as the per-level row kernels see them.
struct DepthwiseRows {
    const float* in;       // the quad's input plane, [inH][inW][4]
    const float* weights;  // the quad's [kH][kW][4]
    const float* bias;     // the quad's 4 biases
    float* out;            // the first output row, [outW][4]; a second one follows it
    int rows;              // 1 or 2
    int inH, inW, kH, kW, outW;
    int strideY, strideX, dilateY, dilateX;
    int iy0;               // input row of tap row 0 for the first output row (may be outside)
    int padLeft;
    const float* zeroRow;  // inW pixels of zeros
    Clamp clamp;
};

// Whether the row kernels take the 3x3 path, which masks the pixels outside the input
// itself; the others run on a zero-padded copy of each plane.
inline bool depthwiseMasksBorders(int kH, int kW, int strideX, int dilateY, int dilateX) {
    return kH == 3 && kW == 3 && dilateX == 1 && dilateY == 1 && (strideX == 1 || strideX == 2);
}

// The rows, per instruction-set level.
void depthwiseRowsScalar(const DepthwiseRows& rows);
void depthwiseRowsAvx2(const DepthwiseRows& rows);
void depthwiseRowsAvx512(const DepthwiseRows& rows);

}  // namespace kernels
}  // namespace MNN
