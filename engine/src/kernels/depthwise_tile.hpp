// The depthwise row kernel over a vector type S (simd_avx2.hpp / simd_avx512.hpp), included by
// the translation unit built for S. Everything here has internal linkage.
//
// A vector holds P = S::kLanes / 4 neighbouring output pixels of one channel quad. Loads are
// the bottleneck, so for stride 1 each input row is loaded once per group of vectors and the
// windows of the taps are shifted out of registers; stride 2 first splits the row into its
// even and odd pixels. Input pixels outside the row read as zeros, so borders need no scalar
// path and nothing outside the input is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels/depthwise.hpp"

namespace MNN {
namespace kernels {
namespace {

template <class S>
constexpr int kPixels = S::kLanes / 4;

// Calls f(std::integral_constant<int, I>) for I = 0 .. N-1.
template <int N, class F, int... I>
void forEachIndex(F&& f, std::integer_sequence<int, I...>) {
    (f(std::integral_constant<int, I>()), ...);
}
template <int N, class F>
void forEachIndex(F&& f) {
    forEachIndex<N>(f, std::make_integer_sequence<int, N>());
}

// Pixels [a, a + P) of an input row of `width` pixels, zero outside it; INSIDE: known to be
// inside. Pixels outside the row are masked off and never read.
template <class S, bool INSIDE>
typename S::Reg loadRowPixels(const float* row, int a, int width) {
    constexpr int P = kPixels<S>;
    if (INSIDE || (a >= 0 && a + P <= width)) return S::load(row + ptrdiff_t(a) * 4);
    unsigned pixels = 0;
    for (int i = 0; i < P; ++i)
        if (a + i >= 0 && a + i < width) pixels |= 1u << i;
    // The address is formed as an integer: it may lie before the row, at masked-off pixels.
    auto at = reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(row) + intptr_t(a) * 16);
    return S::loadPixels(at, pixels);
}

// Pixels a, a + step, ... (P of them) of an input row, zero outside it.
template <class S>
typename S::Reg gatherRowPixels(const float* row, int a, int step, int width) {
    constexpr int P = kPixels<S>;
    alignas(64) float part[S::kLanes] = {};
    for (int i = 0; i < P; ++i) {
        const int x = a + i * step;
        if (x >= 0 && x < width)
            for (int l = 0; l < 4; ++l) part[i * 4 + l] = row[ptrdiff_t(x) * 4 + l];
    }
    return S::load(part);
}

enum class Taps { Stride1, Stride2, Any };

// U vectors of output pixels from ox; `pixels` (<= U * P) of them are stored. KW: the kernel
// width (stride 1 and 2 kernels, dilation 1). INSIDE: every input pixel loaded lies in the row.
template <class S, Taps T, int KW, int U, bool INSIDE>
void depthwiseGroup(const DepthwiseRow& r, int ox, int pixels) {
    using Reg = typename S::Reg;
    constexpr int P = kPixels<S>;
    const Reg bias = S::broadcast4(r.bias);
    Reg acc[U];
    for (int u = 0; u < U; ++u) acc[u] = bias;
    const int kW = T == Taps::Any ? r.kW : KW;
    for (int ky = r.kyBegin; ky < r.kyEnd; ++ky) {
        const float* row = r.in + ptrdiff_t(r.iy0 + ky * r.dilateY) * r.inW * 4;
        const float* w = r.weights + ptrdiff_t(ky) * kW * 4;
        if constexpr (T == Taps::Stride1) {
            // Window of tap kx for vector u: pixels (u * P + kx) .. of the row from ox - padLeft.
            constexpr int NV = U + (KW - 1 + P - 1) / P;
            const int base = ox - r.padLeft;
            Reg v[NV];
            forEachIndex<NV>([&](auto j) { v[j] = loadRowPixels<S, INSIDE>(row, base + j * P, r.inW); });
            forEachIndex<KW>([&](auto kx) {
                constexpr int shift = decltype(kx)::value % P, skip = decltype(kx)::value / P;
                const Reg wv = S::broadcast4(w + decltype(kx)::value * 4);
                for (int u = 0; u < U; ++u) {
                    Reg window;
                    if constexpr (shift == 0) window = v[u + skip];
                    else window = S::template shiftPixels<shift>(v[u + skip], v[u + skip + 1]);
                    acc[u] = S::fmadd(window, wv, acc[u]);
                }
            });
        } else if constexpr (T == Taps::Stride2) {
            // Tap kx = 2m (2m + 1) reads even (odd) pixels m .. of the row from 2 * ox - padLeft.
            constexpr int NV = U + ((KW - 1) / 2 + P - 1) / P;
            const int base = 2 * ox - r.padLeft;
            Reg even[NV], odd[NV];
            forEachIndex<NV>([&](auto j) {
                S::evensOdds(loadRowPixels<S, INSIDE>(row, base + 2 * j * P, r.inW),
                             loadRowPixels<S, INSIDE>(row, base + (2 * j + 1) * P, r.inW), even[j], odd[j]);
            });
            forEachIndex<KW>([&](auto kx) {
                constexpr int m = decltype(kx)::value / 2, shift = m % P, skip = m / P;
                const Reg* src = decltype(kx)::value % 2 ? odd : even;
                const Reg wv = S::broadcast4(w + decltype(kx)::value * 4);
                for (int u = 0; u < U; ++u) {
                    Reg window;
                    if constexpr (shift == 0) window = src[u + skip];
                    else window = S::template shiftPixels<shift>(src[u + skip], src[u + skip + 1]);
                    acc[u] = S::fmadd(window, wv, acc[u]);
                }
            });
        } else {
            for (int kx = 0; kx < kW; ++kx) {
                const Reg wv = S::broadcast4(w + kx * 4);
                for (int u = 0; u < U; ++u) {
                    const int a = (ox + u * P) * r.strideX - r.padLeft + kx * r.dilateX;
                    acc[u] = S::fmadd(gatherRowPixels<S>(row, a, r.strideX, r.inW), wv, acc[u]);
                }
            }
        }
    }
    const Reg lo = S::set1(r.clamp.lo), hi = S::set1(r.clamp.hi);
    for (int u = 0; u < U; ++u) {
        float* out = r.out + ptrdiff_t(ox + u * P) * 4;
        const int n = pixels - u * P;
        if (n >= P) S::store(out, S::clamp(acc[u], lo, hi));
        else if (n > 0) S::storePixels(out, S::clamp(acc[u], lo, hi), n);
    }
}

// Input pixels [first, last) relative to the row start that a group of U vectors at ox loads.
template <class S, Taps T, int KW, int U>
bool groupInside(const DepthwiseRow& r, int ox) {
    constexpr int P = kPixels<S>;
    if constexpr (T == Taps::Stride1) {
        constexpr int NV = U + (KW - 1 + P - 1) / P;
        return ox - r.padLeft >= 0 && ox - r.padLeft + NV * P <= r.inW;
    } else if constexpr (T == Taps::Stride2) {
        constexpr int NV = U + ((KW - 1) / 2 + P - 1) / P;
        return 2 * ox - r.padLeft >= 0 && 2 * ox - r.padLeft + 2 * NV * P <= r.inW;
    } else {
        return false;  // gathers check every pixel
    }
}

template <class S, Taps T, int KW, int U>
void depthwiseGroupAt(const DepthwiseRow& r, int ox, int pixels) {
    if (groupInside<S, T, KW, U>(r, ox)) depthwiseGroup<S, T, KW, U, true>(r, ox, pixels);
    else depthwiseGroup<S, T, KW, U, false>(r, ox, pixels);
}

template <class S, Taps T, int KW>
void depthwiseRow(const DepthwiseRow& r, int ox0, int ox1) {
    constexpr int P = kPixels<S>, U = 4;
    int ox = ox0;
    for (; ox + U * P <= ox1; ox += U * P) depthwiseGroupAt<S, T, KW, U>(r, ox, U * P);
    const int rest = ox1 - ox;
    if (rest > 3 * P) depthwiseGroupAt<S, T, KW, 4>(r, ox, rest);
    else if (rest > 2 * P) depthwiseGroupAt<S, T, KW, 3>(r, ox, rest);
    else if (rest > P) depthwiseGroupAt<S, T, KW, 2>(r, ox, rest);
    else if (rest > 0) depthwiseGroupAt<S, T, KW, 1>(r, ox, rest);
}

template <class S, Taps T>
void depthwiseRowForWidth(const DepthwiseRow& r, int ox0, int ox1) {
    switch (r.kW) {
        case 1: return depthwiseRow<S, T, 1>(r, ox0, ox1);
        case 2: return depthwiseRow<S, T, 2>(r, ox0, ox1);
        case 3: return depthwiseRow<S, T, 3>(r, ox0, ox1);
        case 5: return depthwiseRow<S, T, 5>(r, ox0, ox1);
        case 7: return depthwiseRow<S, T, 7>(r, ox0, ox1);
        default: return depthwiseRow<S, Taps::Any, 0>(r, ox0, ox1);
    }
}

template <class S>
void depthwiseSpanFor(const DepthwiseRow& r, int ox0, int ox1) {
    if (r.dilateX == 1 && r.strideX == 1) return depthwiseRowForWidth<S, Taps::Stride1>(r, ox0, ox1);
    if (r.dilateX == 1 && r.strideX == 2) return depthwiseRowForWidth<S, Taps::Stride2>(r, ox0, ox1);
    depthwiseRow<S, Taps::Any, 0>(r, ox0, ox1);
}

}  // namespace
}  // namespace kernels
}  // namespace MNN
