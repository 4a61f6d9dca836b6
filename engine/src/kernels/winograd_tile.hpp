// The Winograd input and output transforms over an instruction set's vector type, included
// by the translation unit built for it. A vector holds one quad of channels of G tiles side
// by side: G consecutive tiles of a tile row, the layout of the transform domain. The
// instruction set's type I provides
//   V, kTiles (G), splatQuad(p): the 4 floats at p in every tile's slot,
//   windowRow<M>(p, cols): column j (< M + 2) of the windows of G tiles M pixels apart,
//     from the row of pixels at p (the first tile's window), and
//   storeRow<M>(y, p, pixels): the first `pixels` pixels of a row of G output tiles (y[j]
//     holds column j of each) to p, in pixel order.
// Everything here has internal linkage.
#pragma once

#include "kernels/lanes.hpp"
#include "kernels/winograd_block.hpp"

namespace MNN {
namespace kernels {
namespace {

// One dimension of F(m, 3): r = B^T d over alpha = m + 2 inputs, y = A^T t back to m outputs.
template <int M>
struct Points;

template <>
struct Points<2> {
    static constexpr int kAlpha = 4;
    template <class V>
    static void input(const V* d, V* r) {
        r[0] = d[0] - d[2];
        r[1] = d[1] + d[2];
        r[2] = d[2] - d[1];
        r[3] = d[1] - d[3];
    }
    template <class V>
    static void output(const V* t, V* y) {
        y[0] = t[0] + t[1] + t[2];
        y[1] = t[1] - t[2] - t[3];
    }
};

// Points 0, 1, -1, 2, -2 and infinity.
template <>
struct Points<4> {
    static constexpr int kAlpha = 6;
    template <class V>
    static void input(const V* d, V* r) {
        const V a = d[4] - 4.f * d[2], b = d[3] - 4.f * d[1];
        const V c = d[4] - d[2], e = 2.f * (d[3] - d[1]);
        r[0] = 4.f * d[0] - 5.f * d[2] + d[4];
        r[1] = a + b;
        r[2] = a - b;
        r[3] = c + e;
        r[4] = c - e;
        r[5] = 4.f * d[1] - 5.f * d[3] + d[5];
    }
    template <class V>
    static void output(const V* t, V* y) {
        const V s12 = t[1] + t[2], d12 = t[1] - t[2], s34 = t[3] + t[4], d34 = t[3] - t[4];
        y[0] = t[0] + s12 + s34;
        y[1] = d12 + 2.f * d34;
        y[2] = s12 + 4.f * s34;
        y[3] = d12 + 8.f * d34 + t[5];
    }
};

// B^T d B in place; d[i * alpha + j] is row i, column j of the window.
template <int M, class V>
void inputTransform2d(V* d) {
    constexpr int A = Points<M>::kAlpha;
    V col[A], r[A];
    for (int j = 0; j < A; ++j) {
        for (int i = 0; i < A; ++i) col[i] = d[i * A + j];
        Points<M>::input(col, r);
        for (int i = 0; i < A; ++i) d[i * A + j] = r[i];
    }
    for (int i = 0; i < A; ++i) {
        Points<M>::input(d + i * A, r);
        for (int j = 0; j < A; ++j) d[i * A + j] = r[j];
    }
}

// A^T v A: the alpha x alpha grid v back to the M x M tile y.
template <int M, class V>
void outputTransform2d(const V* v, V* y) {
    constexpr int A = Points<M>::kAlpha;
    V rows[M * A], col[A], r[M];
    for (int j = 0; j < A; ++j) {
        for (int i = 0; i < A; ++i) col[i] = v[i * A + j];
        Points<M>::output(col, r);
        for (int i = 0; i < M; ++i) rows[i * A + j] = r[i];
    }
    for (int i = 0; i < M; ++i) Points<M>::output(rows + i * A, y + i * M);
}

template <class V>
V clampVec(V x, V lo, V hi) {
    x = x < lo ? lo : x;
    return x > hi ? hi : x;
}

// Calls f(k, ty, tx, tiles) for each group of up to G tiles of the block that share a tile
// row: block tile k (at tile row ty, column tx) and the tiles after it.
template <int G, class F>
void forEachGroup(const WinogradBlock& b, F f) {
    const int end = b.first + b.count;
    for (int t = b.first; t < end;) {
        const int ty = t / b.tilesX, tx = t % b.tilesX;
        const int rowEnd = end - t < b.tilesX - tx ? end : t + b.tilesX - tx;
        for (int k = t; k < rowEnd; k += G) f(k - b.first, ty, k % b.tilesX, rowEnd - k < G ? rowEnd - k : G);
        t = rowEnd;
    }
}

// Every quad of input channels of the block's windows through B^T d B. A group short of G
// tiles writes spare rows of u that the next group of the block (or the room past count)
// takes.
template <class I, int M>
void inputBlock(const WinogradBlock& b, const PaddedInput& in, float* u) {
    using V = typename I::V;
    constexpr int A = Points<M>::kAlpha;
    const int quads = b.shape->inQuads();
    const size_t row4 = size_t(in.width) * 4, posStride = size_t(quads) * b.rows * 4;
    for (int q = 0; q < quads; ++q) {
        const float* plane = in.data + q * in.plane * 4;
        float* uq = u + size_t(q) * b.rows * 4;
        forEachGroup<I::kTiles>(b, [&](int k, int ty, int tx, int) {
            const float* origin = plane + (size_t(ty) * M * in.width + size_t(tx) * M) * 4;
            V d[A * A];
            for (int i = 0; i < A; ++i) I::template windowRow<M>(origin + i * row4, d + i * A);
            inputTransform2d<M>(d);
            for (int p = 0; p < A * A; ++p) storeVector(uq + k * 4 + p * posStride, d[p]);
        });
    }
}

// Every quad of output channels of the block's tiles through A^T v A, plus the bias,
// clamped, written where the tiles lie inside the output.
template <class I, int M>
void outputBlock(const WinogradBlock& b, const float* v, const float* bias, Clamp clamp, float* out) {
    using V = typename I::V;
    constexpr int A = Points<M>::kAlpha;
    const ConvShape& s = *b.shape;
    const size_t plane4 = s.outPlane() * 4, row4 = size_t(s.outW) * 4;
    const size_t posStride = size_t(s.outQuads()) * b.rows * 4;
    const V lo = V{} + clamp.lo, hi = V{} + clamp.hi;
    for (int q = 0; q < s.outQuads(); ++q) {
        const float* vq = v + size_t(q) * b.rows * 4;
        const V add = I::splatQuad(bias + q * 4);
        forEachGroup<I::kTiles>(b, [&](int k, int ty, int tx, int tiles) {
            V g[A * A], y[M * M];
            for (int p = 0; p < A * A; ++p) g[p] = loadVector<V>(vq + k * 4 + p * posStride);
            outputTransform2d<M>(g, y);
            for (int p = 0; p < M * M; ++p) y[p] = clampVec(y[p] + add, lo, hi);
            const int oy0 = ty * M, ox0 = tx * M;
            const int rows = s.outH - oy0 < M ? s.outH - oy0 : M;
            const int pixels = s.outW - ox0 < tiles * M ? s.outW - ox0 : tiles * M;
            float* dst = out + q * plane4 + (size_t(oy0) * s.outW + ox0) * 4;
            for (int i = 0; i < rows; ++i) I::template storeRow<M>(y + i * M, dst + i * row4, pixels);
        });
    }
}

template <class I>
WinogradTransforms transformsOf(int tile) {
    if (tile == 2) return {I::kTiles, inputBlock<I, 2>, outputBlock<I, 2>};
    return {I::kTiles, inputBlock<I, 4>, outputBlock<I, 4>};
}

}  // namespace
}  // namespace kernels
}  // namespace MNN
