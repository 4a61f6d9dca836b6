// The depthwise span kernel over a vector type S (simd_avx2.hpp / simd_avx512.hpp), included by
// the translation unit built for S. Everything here has internal linkage.
#pragma once

#include <cstddef>

#include "kernels/depthwise.hpp"

namespace MNN {
namespace kernels {
namespace {

enum class XStride { One, Two, Any };

template <class S, XStride STRIDE>
typename S::Reg loadPixels(const float* p, int strideX) {
    if constexpr (STRIDE == XStride::One) return S::load(p);
    else if constexpr (STRIDE == XStride::Two) return S::loadStride2(p);
    else return S::loadStrided(p, size_t(strideX) * 4);
}

// U vectors of S::kLanes / 4 pixels each, starting at output pixel ox.
template <class S, XStride STRIDE, int U>
void depthwiseVectors(const DepthwiseRow& r, int ox) {
    using Reg = typename S::Reg;
    constexpr int P = S::kLanes / 4;
    const Reg bias = S::broadcast4(r.bias);
    Reg acc[U];
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) acc[u] = bias;
    const ptrdiff_t rowFloats = ptrdiff_t(r.inW) * 4;
    const ptrdiff_t vectorStep = ptrdiff_t(P) * r.strideX * 4;
    const float* left = r.in + (ptrdiff_t(ox) * r.strideX - r.padLeft) * 4;
    for (int ky = r.kyBegin; ky < r.kyEnd; ++ky) {
        const float* src = left + ptrdiff_t(r.iy0 + ky * r.dilateY) * rowFloats;
        const float* w = r.weights + size_t(ky) * r.kW * 4;
        for (int kx = 0; kx < r.kW; ++kx, src += size_t(r.dilateX) * 4) {
            const Reg wv = S::broadcast4(w + kx * 4);
#pragma GCC unroll 8
            for (int u = 0; u < U; ++u) acc[u] = S::fmadd(loadPixels<S, STRIDE>(src + u * vectorStep, r.strideX), wv, acc[u]);
        }
    }
    const Reg lo = S::set1(r.clamp.lo), hi = S::set1(r.clamp.hi);
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) S::store(r.out + (size_t(ox) + u * P) * 4, S::clamp(acc[u], lo, hi));
}

template <class S, XStride STRIDE>
void depthwiseSpan(const DepthwiseRow& r, int ox0, int ox1) {
    constexpr int P = S::kLanes / 4, U = 4;
    int ox = ox0;
    for (; ox + U * P <= ox1; ox += U * P) depthwiseVectors<S, STRIDE, U>(r, ox);
    for (; ox + P <= ox1; ox += P) depthwiseVectors<S, STRIDE, 1>(r, ox);
    depthwiseSpanScalar(r, ox, ox1);
}

template <class S>
void depthwiseSpanFor(const DepthwiseRow& r, int ox0, int ox1) {
    if (r.strideX == 1) depthwiseSpan<S, XStride::One>(r, ox0, ox1);
    else if (r.strideX == 2) depthwiseSpan<S, XStride::Two>(r, ox0, ox1);
    else depthwiseSpan<S, XStride::Any>(r, ox0, ox1);
}

}  // namespace
}  // namespace kernels
}  // namespace MNN
