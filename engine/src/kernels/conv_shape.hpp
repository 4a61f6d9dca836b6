// The geometry every convolution kernel works from (one image, NC4HW4 planes).
#pragma once

#include <cstddef>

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
inline int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline int ceilDiv(int a, int b) { return -floorDiv(-a, b); }

// The outputs [first, last) along one axis whose taps 0..k-1 all fall inside [0, in).
struct Span {
    int first, last;
};
inline Span innerSpan(int in, int out, int k, int stride, int dilate, int pad) {
    int first = ceilDiv(pad, stride);
    int last = floorDiv(in - 1 - (k - 1) * dilate + pad, stride) + 1;
    first = first < 0 ? 0 : first > out ? out : first;
    last = last > out ? out : last < first ? first : last;
    return {first, last};
}

}  // namespace kernels
}  // namespace MNN
