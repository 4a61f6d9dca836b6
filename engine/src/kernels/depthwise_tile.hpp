// The depthwise row kernels over a vector type S (simd_avx2.hpp / simd_avx512.hpp), included by
// the translation unit built for S. Everything here has internal linkage.
//
// A vector holds P = S::kLanes / 4 neighbouring output pixels of one channel quad. Loads are
// the bottleneck, so input rows are loaded once for the output rows they feed and the windows
// of the taps are shifted out of registers (stride 2 first splits a row into its even and
// odd pixels). Three kernels:
// - 3x3, stride 1 or 2 (the common case): weights in registers, vector after vector along a
//   row with each input row's vectors carried over; pixels outside the input are masked off.
// - widths 1, 2, 5, 7 at stride 1 or 2: groups of U vectors; groups at the borders run on a
//   zero-padded copy of the pixels they read, so the kernel never branches on borders.
// - any other stride or dilation: windows gathered pixel by pixel.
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
template <class F, int... I>
void forEachIndex(F&& f, std::integer_sequence<int, I...>) {
    (f(std::integral_constant<int, I>()), ...);
}
template <int N, class F>
void forEachIndex(F&& f) {
    forEachIndex(f, std::make_integer_sequence<int, N>());
}

enum class Taps { Stride1, Stride2, Any };

// Vectors of input pixels a group loads from each row it reads (stride 2: raw vectors, two
// for each vector of even and of odd pixels), starting at pixel groupStart().
template <class S, Taps T, int KW, int U>
constexpr int loadedVectors() {
    constexpr int P = kPixels<S>;
    if constexpr (T == Taps::Stride1) return U + (KW - 1 + P - 1) / P;
    else return 2 * (U + ((KW - 1) / 2 + P - 1) / P);
}
template <Taps T>
int groupStart(const DepthwiseRows& r, int ox) {
    return (T == Taps::Stride2 ? 2 * ox : ox) - r.padLeft;
}

// The input rows R output rows read: row t is input row iy0 + t * dilateY for one output row;
// a pair (which needs dilateY == 1) reads the rows of both.
template <int R>
int rowsRead(const DepthwiseRows& r) {
    return R == 1 ? r.kH : r.strideY + r.kH;
}
template <int R>
int inputRow(const DepthwiseRows& r, int t) {
    return r.iy0 + (R == 1 ? t * r.dilateY : t);
}

// R output rows x U vectors of output pixels from ox, of which `pixels` (<= U * P) per row are
// stored; every input pixel loaded lies inside its row. KW: the kernel width.
template <class S, Taps T, int KW, int U, int R>
void depthwiseGroup(const DepthwiseRows& r, int ox, int pixels) {
    static_assert(T != Taps::Any, "gathers go through depthwiseGather");
    using Reg = typename S::Reg;
    constexpr int P = kPixels<S>, NV = loadedVectors<S, T, KW, U>();
    const Reg bias = S::broadcast4(r.bias);
    Reg acc[R][U];
    for (int j = 0; j < R; ++j)
        for (int u = 0; u < U; ++u) acc[j][u] = bias;
    // Tap rows of an output row that an input row does not feed multiply by zeros, so that
    // the accumulators see no branches.
    alignas(16) static const float noTaps[KW * 4] = {};
    const float* start = r.in + ptrdiff_t(groupStart<T>(r, ox)) * 4;
    // Input row t feeds output row j through tap row t - j * strideY.
    const int rows = rowsRead<R>(r);
    for (int t = 0; t < rows; ++t) {
        const int iy = inputRow<R>(r, t);
        if (iy < 0 || iy >= r.inH) continue;
        const float* w[R];
        for (int j = 0; j < R; ++j) {
            const int ky = t - j * r.strideY;
            w[j] = ky >= 0 && ky < r.kH ? r.weights + ptrdiff_t(ky) * KW * 4 : noTaps;
        }
        const float* row = start + ptrdiff_t(iy) * r.inW * 4;
        Reg v[NV];
        forEachIndex<NV>([&](auto i) { v[i] = S::load(row + i * P * 4); });
        forEachIndex<KW>([&](auto kxc) {
            constexpr int kx = decltype(kxc)::value;
            // Stride 1: window of vector u at pixel u * P + kx. Stride 2: tap 2m (2m + 1) reads
            // even (odd) pixels u * P + m.
            constexpr int m = T == Taps::Stride1 ? kx : kx / 2, shift = m % P, skip = m / P;
            Reg windows[U];
            for (int u = 0; u < U; ++u) {
                Reg a, b;
                if constexpr (T == Taps::Stride1) {
                    a = v[u + skip];
                    if constexpr (shift) b = v[u + skip + 1];
                } else {
                    Reg even, odd;
                    S::evensOdds(v[2 * (u + skip)], v[2 * (u + skip) + 1], even, odd);
                    a = kx % 2 ? odd : even;
                    if constexpr (shift) {
                        S::evensOdds(v[2 * (u + skip + 1)], v[2 * (u + skip + 1) + 1], even, odd);
                        b = kx % 2 ? odd : even;
                    }
                }
                if constexpr (shift) windows[u] = S::template shiftPixels<shift>(a, b);
                else windows[u] = a;
            }
            for (int j = 0; j < R; ++j) {
                const Reg wv = S::broadcast4(w[j] + kx * 4);
                for (int u = 0; u < U; ++u) acc[j][u] = S::fmadd(windows[u], wv, acc[j][u]);
            }
        });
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

// Rows a strip copy may hold; taller windows (rare) take the gathering kernel.
constexpr int kMaxStripRows = 16;

// A group that would read outside the input runs on a copy of the pixels it reads, zero
// where they lie outside.
template <class S, Taps T, int KW, int U, int R>
void depthwiseGroupAt(const DepthwiseRows& r, int ox, int pixels) {
    constexpr int width = loadedVectors<S, T, KW, U>() * kPixels<S>;
    const int start = groupStart<T>(r, ox), rows = rowsRead<R>(r);
    if (start >= 0 && start + width <= r.inW) return depthwiseGroup<S, T, KW, U, R>(r, ox, pixels);
    alignas(64) float strip[kMaxStripRows][width * 4];
    for (int t = 0; t < rows; ++t) {
        const int iy = inputRow<R>(r, t);
        const bool rowInside = iy >= 0 && iy < r.inH;
        for (int x = 0; x < width; ++x) {
            const int ix = start + x;
            const bool inside = rowInside && ix >= 0 && ix < r.inW;
            for (int l = 0; l < 4; ++l) strip[t][x * 4 + l] = inside ? r.in[(ptrdiff_t(iy) * r.inW + ix) * 4 + l] : 0.f;
        }
    }
    DepthwiseRows copy = r;
    copy.in = &strip[0][0];
    copy.out = r.out + ptrdiff_t(ox) * 4;
    copy.inH = rows;
    copy.inW = width;
    copy.iy0 = 0;
    copy.dilateY = 1;
    copy.padLeft = 0;
    depthwiseGroup<S, T, KW, U, R>(copy, 0, pixels);
}

// Pixels [a, a + P) of an input row of `width` pixels, zero outside it; pixels outside are
// masked off and never read (the address is formed as an integer, as it may precede the row).
// CHECKED false: known to lie inside.
template <class S, bool CHECKED = true>
typename S::Reg loadRowPixels(const float* row, int a, int width) {
    constexpr int P = kPixels<S>;
    if (!CHECKED || (a >= 0 && a + P <= width)) return S::load(row + ptrdiff_t(a) * 4);
    // Bits [first, last) for the pixels inside.
    const int first = a < 0 ? (-a < P ? -a : P) : 0, last = width - a < P ? (width - a > 0 ? width - a : 0) : P;
    const unsigned inside = first < last ? ((1u << last) - 1) & ~((1u << first) - 1) : 0;
    return S::loadPixels(reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(row) + intptr_t(a) * 16), inside);
}

// The 3x3 kernel of stride 1 or 2 (dilation 1, the same stride along both axes) over R
// output rows, vector by vector: the nine weights stay in registers, the input rows that R
// rows share are loaded once, and each input row's vectors carry over to the next output
// vector, whose windows are shifted out of them. Rows outside the input read the zero row.
template <class S, int STRIDE, int R>
void depthwise3x3Rows(const DepthwiseRows& r) {
    using Reg = typename S::Reg;
    constexpr int P = kPixels<S>, span = STRIDE * P;  // input pixels loaded per output vector
    constexpr int T = (R - 1) * STRIDE + 3;           // input rows read
    // Loops over the register arrays below unroll fully, so that every element is named by a
    // constant and stays in a register rather than in memory.
    Reg w[9];
#pragma GCC unroll 16
    for (int i = 0; i < 9; ++i) w[i] = S::broadcast4(r.weights + i * 4);
    const Reg bias = S::broadcast4(r.bias), lo = S::set1(r.clamp.lo), hi = S::set1(r.clamp.hi);
    const float* rows[T];
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) {
        const int iy = r.iy0 + t;
        rows[t] = iy >= 0 && iy < r.inH ? r.in + ptrdiff_t(iy) * r.inW * 4 : r.zeroRow;
    }
    const int base = -r.padLeft;
    // Stride 1: the P pixels the current vector starts at; stride 2: their even and odd pixels.
    Reg cur[T], curOdd[T];
    auto load = [&](auto checked, int t, int a, Reg& even, Reg& odd) {
        constexpr bool C = decltype(checked)::value;
        if constexpr (STRIDE == 1)
            even = loadRowPixels<S, C>(rows[t], a, r.inW);
        else
            S::evensOdds(loadRowPixels<S, C>(rows[t], a, r.inW), loadRowPixels<S, C>(rows[t], a + P, r.inW), even, odd);
    };
#pragma GCC unroll 16
    for (int t = 0; t < T; ++t) load(std::true_type(), t, base, cur[t], curOdd[t]);
    auto vector = [&](auto checked, int ox) {
        Reg acc[R], acc2[R];
#pragma GCC unroll 16
        for (int j = 0; j < R; ++j) {
            acc[j] = bias;
            acc2[j] = S::zero();
        }
        forEachIndex<T>([&](auto tc) {
            constexpr int t = decltype(tc)::value;
            Reg next, nextOdd;
            load(checked, t, base + (ox + P) * STRIDE, next, nextOdd);
            // The three windows of input row t.
            Reg win0 = cur[t], win1, win2;
            if constexpr (STRIDE == 1) {
                win1 = S::template shiftPixels<1>(cur[t], next);
                if constexpr (P == 2) win2 = next;
                else win2 = S::template shiftPixels<2>(cur[t], next);
            } else {
                win1 = curOdd[t];
                win2 = S::template shiftPixels<1>(cur[t], next);
                curOdd[t] = nextOdd;
            }
            forEachIndex<R>([&](auto jc) {
                constexpr int j = decltype(jc)::value, k = t - j * STRIDE;  // tap row of output row j
                if constexpr (k >= 0 && k < 3) {
                    acc[j] = S::fmadd(win0, w[3 * k], acc[j]);
                    acc2[j] = S::fmadd(win1, w[3 * k + 1], acc2[j]);
                    acc[j] = S::fmadd(win2, w[3 * k + 2], acc[j]);
                }
            });
            cur[t] = next;
        });
#pragma GCC unroll 16
        for (int j = 0; j < R; ++j) {
            const Reg v = S::clamp(S::add(acc[j], acc2[j]), lo, hi);
            float* out = r.out + (ptrdiff_t(j) * r.outW + ox) * 4;
            if (ox + P <= r.outW) S::store(out, v);
            else S::storePixels(out, v, r.outW - ox);
        }
    };
    // Vectors before `safe` load only pixels inside the rows: those whose next loads start at
    // or after pixel 0 and end within the row.
    const int lastSafe = (r.inW - span - base) / STRIDE - P;  // truncation only matters when negative
    int safe = base + P * STRIDE < 0 || lastSafe < 0 ? 0 : (lastSafe / P + 1) * P;
    if (safe > r.outW / P * P) safe = r.outW / P * P;
    int ox = 0;
    for (; ox < safe; ox += P) vector(std::false_type(), ox);
    for (; ox < r.outW; ox += P) vector(std::true_type(), ox);
}

// Calls kernel(one) for each of r's output rows on its own. Each row's origin is computed
// from r's, so none is formed past the last row (where a huge stride would overflow it).
template <class F>
void eachRow(const DepthwiseRows& r, F&& kernel) {
    DepthwiseRows one = r;
    one.rows = 1;
    for (int j = 0; j < r.rows; ++j) {
        one.out = r.out + ptrdiff_t(j) * r.outW * 4;
        one.iy0 = r.iy0 + j * r.strideY;
        kernel(one);
    }
}

// Row pairs where the registers hold them (AVX-512, stride 1), single rows otherwise.
template <class S, int STRIDE>
void depthwise3x3(const DepthwiseRows& r) {
    if (S::kLanes == 16 && STRIDE == 1 && r.rows == 2 && r.strideY == 1) return depthwise3x3Rows<S, 1, 2>(r);
    eachRow(r, depthwise3x3Rows<S, STRIDE, 1>);
}

// Any stride and dilation: each window gathered pixel by pixel, one output row at a time.
template <class S>
void depthwiseGather(const DepthwiseRows& r) {
    using Reg = typename S::Reg;
    constexpr int P = kPixels<S>;
    const Reg lo = S::set1(r.clamp.lo), hi = S::set1(r.clamp.hi);
    for (int j = 0; j < r.rows; ++j) {
        const int iy0 = r.iy0 + j * r.strideY;
        for (int ox = 0; ox < r.outW; ox += P) {
            Reg acc = S::broadcast4(r.bias);
            for (int ky = 0; ky < r.kH; ++ky) {
                const int iy = iy0 + ky * r.dilateY;
                if (iy < 0 || iy >= r.inH) continue;
                const float* row = r.in + ptrdiff_t(iy) * r.inW * 4;
                for (int kx = 0; kx < r.kW; ++kx) {
                    alignas(64) float part[S::kLanes] = {};
                    for (int i = 0; i < P; ++i) {
                        // In 64 bits: pixels past the row's last output may lie beyond int.
                        const int64_t ix = int64_t(ox + i) * r.strideX - r.padLeft + int64_t(kx) * r.dilateX;
                        if (ix >= 0 && ix < r.inW)
                            for (int l = 0; l < 4; ++l) part[i * 4 + l] = row[ptrdiff_t(ix) * 4 + l];
                    }
                    acc = S::fmadd(S::load(part), S::broadcast4(r.weights + (ky * r.kW + kx) * 4), acc);
                }
            }
            float* out = r.out + (ptrdiff_t(j) * r.outW + ox) * 4;
            const int n = r.outW - ox;
            if (n >= P) S::store(out, S::clamp(acc, lo, hi));
            else S::storePixels(out, S::clamp(acc, lo, hi), n);
        }
    }
}

template <class S, Taps T, int KW, int R>
void depthwiseRowGroups(const DepthwiseRows& r) {
    constexpr int P = kPixels<S>, U = 4;
    int ox = 0;
    for (; ox + U * P <= r.outW; ox += U * P) depthwiseGroupAt<S, T, KW, U, R>(r, ox, U * P);
    const int rest = r.outW - ox;
    if (rest > 2 * P) depthwiseGroupAt<S, T, KW, 4, R>(r, ox, rest);
    else if (rest > P) depthwiseGroupAt<S, T, KW, 2, R>(r, ox, rest);
    else if (rest > 0) depthwiseGroupAt<S, T, KW, 1, R>(r, ox, rest);
}

template <class S, Taps T, int KW>
void depthwiseRowsOfWidth(const DepthwiseRows& r) {
    if (r.rows == 2 && r.dilateY == 1 && rowsRead<2>(r) <= kMaxStripRows) return depthwiseRowGroups<S, T, KW, 2>(r);
    if (rowsRead<1>(r) > kMaxStripRows) return depthwiseGather<S>(r);
    eachRow(r, depthwiseRowGroups<S, T, KW, 1>);
}

template <class S, Taps T>
void depthwiseRowsOfStride(const DepthwiseRows& r) {
    switch (r.kW) {
        case 1: return depthwiseRowsOfWidth<S, T, 1>(r);
        case 2: return depthwiseRowsOfWidth<S, T, 2>(r);
        case 3: return depthwiseRowsOfWidth<S, T, 3>(r);
        case 5: return depthwiseRowsOfWidth<S, T, 5>(r);
        case 7: return depthwiseRowsOfWidth<S, T, 7>(r);
        default: return depthwiseGather<S>(r);
    }
}

template <class S>
void depthwiseRowsAt(const DepthwiseRows& r) {
    if (depthwiseMasksBorders(r.kH, r.kW, r.strideX, r.dilateY, r.dilateX))
        return r.strideX == 1 ? depthwise3x3<S, 1>(r) : depthwise3x3<S, 2>(r);
    if (r.dilateX == 1 && r.strideX == 1) return depthwiseRowsOfStride<S, Taps::Stride1>(r);
    if (r.dilateX == 1 && r.strideX == 2) return depthwiseRowsOfStride<S, Taps::Stride2>(r);
    depthwiseGather<S>(r);
}

}  // namespace
}  // namespace kernels
}  // namespace MNN
