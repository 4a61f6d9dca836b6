// 16-lane float vector operations, for translation units built with AVX-512F.
// Only included by such files; everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace MNN {
namespace kernels {
namespace {

struct Avx512 {
    using Reg = __m512;
    static constexpr int kLanes = 16;
    static Reg zero() { return _mm512_setzero_ps(); }
    static Reg set1(float v) { return _mm512_set1_ps(v); }
    static Reg load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, Reg v) { _mm512_storeu_ps(p, v); }
    static Reg fmadd(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
    static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
    static Reg clamp(Reg v, Reg lo, Reg hi) { return _mm512_min_ps(_mm512_max_ps(v, lo), hi); }
    // The same 4 floats in every group of 4 lanes.
    static Reg broadcast4(const float* p) { return _mm512_broadcast_f32x4(_mm_loadu_ps(p)); }
    // Pixels S..S+3 of the 8 pixels (4 floats each) a then b.
    // The pixels of p whose bit is set in `pixels`, zero elsewhere; no other pixel is read.
    static Reg loadPixels(const float* p, unsigned pixels) {
        // Each pixel bit spread over its 4 lanes.
        unsigned lanes = (pixels | pixels << 3 | pixels << 6 | pixels << 9) & 0x1111u;
        lanes *= 0xFu;
        return _mm512_maskz_loadu_ps(__mmask16(lanes), p);
    }
    template <int S>
    static Reg shiftPixels(Reg a, Reg b) {
        if constexpr (S == 0) return a;
        else return _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(b), _mm512_castps_si512(a), 4 * S));
    }
    // The even and the odd pixels of the 8 pixels a then b.
    static void evensOdds(Reg a, Reg b, Reg& even, Reg& odd) {
        const __m512i evens = _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
        const __m512i odds = _mm512_setr_epi32(4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
        even = _mm512_permutex2var_ps(a, evens, b);
        odd = _mm512_permutex2var_ps(a, odds, b);
    }
    // Stores the first n (< 4) pixels of v.
    static void storePixels(float* p, Reg v, int n) { _mm512_mask_storeu_ps(p, __mmask16((1u << (4 * n)) - 1), v); }
    // Rows of C whose 4 quads are all stored: kRowBlock of them at once, transposed so that
    // each quad's part of the rows goes out in one store (p: the first row's first quad).
    static constexpr int kRowBlock = 4;
    static void storeRowBlock(float* p, size_t stride, const Reg* rows) {
        const Reg t0 = _mm512_shuffle_f32x4(rows[0], rows[1], 0x44), t1 = _mm512_shuffle_f32x4(rows[0], rows[1], 0xEE);
        const Reg t2 = _mm512_shuffle_f32x4(rows[2], rows[3], 0x44), t3 = _mm512_shuffle_f32x4(rows[2], rows[3], 0xEE);
        _mm512_storeu_ps(p, _mm512_shuffle_f32x4(t0, t2, 0x88));
        _mm512_storeu_ps(p + stride, _mm512_shuffle_f32x4(t0, t2, 0xDD));
        _mm512_storeu_ps(p + 2 * stride, _mm512_shuffle_f32x4(t1, t3, 0x88));
        _mm512_storeu_ps(p + 3 * stride, _mm512_shuffle_f32x4(t1, t3, 0xDD));
    }
    // Stores the first `quads` groups of 4 lanes at p, p + stride, p + 2 * stride, ...
    static void storeQuads(float* p, size_t stride, Reg v, int quads) {
        _mm_storeu_ps(p, _mm512_castps512_ps128(v));
        if (quads > 1) _mm_storeu_ps(p + stride, _mm512_extractf32x4_ps(v, 1));
        if (quads > 2) _mm_storeu_ps(p + 2 * stride, _mm512_extractf32x4_ps(v, 2));
        if (quads > 3) _mm_storeu_ps(p + 3 * stride, _mm512_extractf32x4_ps(v, 3));
    }
};

}  // namespace
}  // namespace kernels
}  // namespace MNN
