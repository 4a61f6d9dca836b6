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

// Which of the P pixels from a lie in a row of `width` pixels (bit i: pixel a + i).
template <class S>
unsigned pixelsInside(int a, int width) {
    unsigned inside = 0;
    for (int i = 0; i < kPixels<S>; ++i)
        if (a + i >= 0 && a + i < width) inside |= 1u << i;
    return inside;
}

// Pixels [a, a + P) of an input row, zero where `inside` (pixelsInside) has no bit. Only
// pixels inside are read; the address is formed as an integer, as it may lie before the row.
template <class S, bool INSIDE>
typename S::Reg loadRowPixels(const float* row, int a, unsigned inside) {
    if (INSIDE) return S::load(row + ptrdiff_t(a) * 4);
    return S::loadPixels(reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(row) + intptr_t(a) * 16), inside);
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

// R output rows x U vectors of output pixels from ox; `pixels` (<= U * P) of each row are
// stored. KW: the kernel width for the stride 1 and 2 kernels (dilation 1 along x). INSIDE:
// every input pixel loaded lies inside its row.
template <class S, Taps T, int KW, int U, int R, bool INSIDE>
void depthwiseGroup(const DepthwiseRows& r, int ox, int pixels) {
    using Reg = typename S::Reg;
    constexpr int P = kPixels<S>;
    const Reg bias = S::broadcast4(r.bias);
    Reg acc[R][U];
    for (int j = 0; j < R; ++j)
        for (int u = 0; u < U; ++u) acc[j][u] = bias;
    static_assert(R == 1 || T != Taps::Any, "row pairs need a fixed kernel width");
    // The vectors of input pixels loaded from each row (stride 2: raw vectors, two per
    // vector of even and odd pixels), from pixel `base`, and which of their pixels exist.
    constexpr int NV = T == Taps::Stride1   ? U + (KW - 1 + P - 1) / P
                       : T == Taps::Stride2 ? 2 * (U + ((KW - 1) / 2 + P - 1) / P)
                                            : 1;
    const int base = (T == Taps::Stride2 ? 2 * ox : ox) - r.padLeft;
    unsigned inside[NV];
    for (int i = 0; i < NV; ++i) inside[i] = INSIDE ? 0 : pixelsInside<S>(base + i * P, r.inW);
    const int kW = T == Taps::Any ? r.kW : KW;
    // Tap rows of an output row that an input row does not feed multiply by zeros, so that
    // the accumulators see no branches (and stay in registers).
    alignas(16) static const float noTaps[(KW > 0 ? KW : 1) * 4] = {};
    // Input row iy0 + t feeds output row j through tap row (t - j * strideY) / dilateY.
    const int rowsRead = (R - 1) * r.strideY + (r.kH - 1) * r.dilateY + 1;
    for (int t = 0; t < rowsRead; ++t) {
        const int iy = r.iy0 + t;
        if (iy < 0 || iy >= r.inH) continue;
        const float* w[R];
        bool used = false;
        for (int j = 0; j < R; ++j) {
            const int d = t - j * r.strideY;
            const bool tap = d >= 0 && d % r.dilateY == 0 && d / r.dilateY < r.kH;
            w[j] = tap ? r.weights + ptrdiff_t(d / r.dilateY) * kW * 4 : noTaps;
            used |= tap;
        }
        if (!used) continue;
        const float* row = r.in + ptrdiff_t(iy) * r.inW * 4;
        // Adds tap kx's windows (one per vector) into every output row this input row feeds.
        auto accumulate = [&](int kx, const Reg* windows) {
            for (int j = 0; j < R; ++j) {
                const Reg wv = S::broadcast4(w[j] + kx * 4);
                for (int u = 0; u < U; ++u) acc[j][u] = S::fmadd(windows[u], wv, acc[j][u]);
            }
        };
        if constexpr (T == Taps::Stride1) {
            // Window of tap kx for vector u: pixels (u * P + kx) .. of the row from ox - padLeft.
            Reg v[NV];
            forEachIndex<NV>([&](auto i) { v[i] = loadRowPixels<S, INSIDE>(row, base + i * P, inside[i]); });
            forEachIndex<KW>([&](auto kx) {
                constexpr int shift = decltype(kx)::value % P, skip = decltype(kx)::value / P;
                Reg windows[U];
                for (int u = 0; u < U; ++u) {
                    if constexpr (shift == 0) windows[u] = v[u + skip];
                    else windows[u] = S::template shiftPixels<shift>(v[u + skip], v[u + skip + 1]);
                }
                accumulate(kx, windows);
            });
        } else if constexpr (T == Taps::Stride2) {
            // Tap kx = 2m (2m + 1) reads even (odd) pixels m .. of the row from 2 * ox - padLeft.
            Reg even[NV / 2], odd[NV / 2];
            forEachIndex<NV / 2>([&](auto i) {
                S::evensOdds(loadRowPixels<S, INSIDE>(row, base + 2 * i * P, inside[2 * i]),
                             loadRowPixels<S, INSIDE>(row, base + (2 * i + 1) * P, inside[2 * i + 1]), even[i],
                             odd[i]);
            });
            forEachIndex<KW>([&](auto kx) {
                constexpr int m = decltype(kx)::value / 2, shift = m % P, skip = m / P;
                const Reg* src = decltype(kx)::value % 2 ? odd : even;
                Reg windows[U];
                for (int u = 0; u < U; ++u) {
                    if constexpr (shift == 0) windows[u] = src[u + skip];
                    else windows[u] = S::template shiftPixels<shift>(src[u + skip], src[u + skip + 1]);
                }
                accumulate(kx, windows);
            });
        } else {
            for (int kx = 0; kx < kW; ++kx) {
                Reg windows[U];
                for (int u = 0; u < U; ++u)
                    windows[u] = gatherRowPixels<S>(row, (ox + u * P) * r.strideX - r.padLeft + kx * r.dilateX,
                                                    r.strideX, r.inW);
                accumulate(kx, windows);
            }
        }
    }
    const Reg lo = S::set1(r.clamp.lo), hi = S::set1(r.clamp.hi);
    for (int j = 0; j < R; ++j) {
        for (int u = 0; u < U; ++u) {
            float* out = r.out + (ptrdiff_t(j) * r.outW + ox + u * P) * 4;
            const int n = pixels - u * P;
            if (n >= P) S::store(out, S::clamp(acc[j][u], lo, hi));
            else if (n > 0) S::storePixels(out, S::clamp(acc[j][u], lo, hi), n);
        }
    }
}

// Whether a group of U vectors at ox loads only pixels inside the input rows.
template <class S, Taps T, int KW, int U>
bool groupInside(const DepthwiseRows& r, int ox) {
    constexpr int P = kPixels<S>;
    if constexpr (T == Taps::Stride1) {
        constexpr int NV = U + (KW - 1 + P - 1) / P;
        return ox - r.padLeft >= 0 && ox - r.padLeft + NV * P <= r.inW;
    } else if constexpr (T == Taps::Stride2) {
        constexpr int NV = 2 * (U + ((KW - 1) / 2 + P - 1) / P);
        return 2 * ox - r.padLeft >= 0 && 2 * ox - r.padLeft + NV * P <= r.inW;
    } else {
        return false;  // gathers check every pixel
    }
}

template <class S, Taps T, int KW, int U, int R>
void depthwiseGroupAt(const DepthwiseRows& r, int ox, int pixels) {
    if (groupInside<S, T, KW, U>(r, ox)) depthwiseGroup<S, T, KW, U, R, true>(r, ox, pixels);
    else depthwiseGroup<S, T, KW, U, R, false>(r, ox, pixels);
}

template <class S, Taps T, int KW, int R>
void depthwiseRows(const DepthwiseRows& r) {
    constexpr int P = kPixels<S>, U = 4;
    int ox = 0;
    for (; ox + U * P <= r.outW; ox += U * P) depthwiseGroupAt<S, T, KW, U, R>(r, ox, U * P);
    const int rest = r.outW - ox;
    if (rest > 2 * P) depthwiseGroupAt<S, T, KW, 4, R>(r, ox, rest);
    else if (rest > P) depthwiseGroupAt<S, T, KW, 2, R>(r, ox, rest);
    else if (rest > 0) depthwiseGroupAt<S, T, KW, 1, R>(r, ox, rest);
}

template <class S, Taps T, int KW>
void depthwiseRowsFor(const DepthwiseRows& r) {
    if constexpr (T == Taps::Any) {
        DepthwiseRows one = r;
        one.rows = 1;
        for (int j = 0; j < r.rows; ++j, one.out += ptrdiff_t(r.outW) * 4, one.iy0 += r.strideY)
            depthwiseRows<S, T, KW, 1>(one);
    } else if (r.rows == 2) {
        depthwiseRows<S, T, KW, 2>(r);
    } else {
        depthwiseRows<S, T, KW, 1>(r);
    }
}

template <class S, Taps T>
void depthwiseRowsForWidth(const DepthwiseRows& r) {
    switch (r.kW) {
        case 1: return depthwiseRowsFor<S, T, 1>(r);
        case 2: return depthwiseRowsFor<S, T, 2>(r);
        case 3: return depthwiseRowsFor<S, T, 3>(r);
        case 5: return depthwiseRowsFor<S, T, 5>(r);
        case 7: return depthwiseRowsFor<S, T, 7>(r);
        default: return depthwiseRowsFor<S, Taps::Any, 0>(r);
    }
}

template <class S>
void depthwiseRowsAt(const DepthwiseRows& r) {
    if (r.dilateX == 1 && r.strideX == 1) return depthwiseRowsForWidth<S, Taps::Stride1>(r);
    if (r.dilateX == 1 && r.strideX == 2) return depthwiseRowsForWidth<S, Taps::Stride2>(r);
    depthwiseRowsFor<S, Taps::Any, 0>(r);
}

}  // namespace
}  // namespace kernels
}  // namespace MNN
