// The geometry every convolution kernel works from (one image, NC4HW4 planes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace MNN {
namespace kernels {

struct ConvShape {
    int inC, inH, inW;
    int outC, outH, outW;
    int kH, kW;
    int strideY, strideX;
    int dilateY, dilateX;
    int padTop, padLeft;  // may be negative (the window then starts inside the input)

    int taps() const { return kH * kW; }
    int inQuads() const { return (inC + 3) / 4; }
    int outQuads() const { return (outC + 3) / 4; }
    size_t inPlane() const { return size_t(inH) * inW; }
    size_t outPlane() const { return size_t(outH) * outW; }
};

// Floor and ceiling of a / b for b > 0 and any sign of a.
// Computed in 64 bits: a stride or extent near INT32_MAX must not overflow on the way.
inline int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -(-a / b); }

}  // namespace kernels
}  // namespace MNN
