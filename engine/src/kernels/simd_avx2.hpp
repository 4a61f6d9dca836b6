// 8-lane float vector operations, for translation units built with AVX2 and FMA.
// Only included by such files; everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace MNN {
namespace kernels {
namespace {

// Each register holds two pixels of four lanes, one per 128-bit half, so pixel moves become swaps
// of whole halves.
struct Avx2 {
    using Reg = __m256;
    static constexpr int kLanes = 8;
    static Reg zero() { return _mm256_setzero_ps(); }
    static Reg set1(float v) { return _mm256_set1_ps(v); }
    static Reg load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
    static Reg fmadd(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
    static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
    // Operand order matters: max returns its second operand when v is NaN, which turns NaN into
    // lo.
    static Reg clamp(Reg v, Reg lo, Reg hi) { return _mm256_min_ps(_mm256_max_ps(v, lo), hi); }
    static Reg broadcast4(const float* p) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)); }
    // Bit i of pixels enables pixel i; disabled lanes read as zero and their memory is not
    // accessed.
    static Reg loadPixels(const float* p, unsigned pixels) {
        const int lo = pixels & 1 ? -1 : 0, hi = pixels & 2 ? -1 : 0;
        return _mm256_maskload_ps(p, _mm256_setr_epi32(lo, lo, lo, lo, hi, hi, hi, hi));
    }
    // Callers pass S as 0 or 1; for 1 the result is a's high pixel followed by b's low one.
    template <int S>
    static Reg shiftPixels(Reg a, Reg b) {
        if constexpr (S == 0) return a;
        else return _mm256_permute2f128_ps(a, b, 0x21);
    }
    // From pixels 0,1 in a and 2,3 in b, even gets 0,2 and odd gets 1,3.
    static void evensOdds(Reg a, Reg b, Reg& even, Reg& odd) {
        even = _mm256_permute2f128_ps(a, b, 0x20);
        odd = _mm256_permute2f128_ps(a, b, 0x31);
    }
    // n < 2: the first pixel.
    static void storePixels(float* p, Reg v, int n) { _mm_storeu_ps(p, _mm256_castps256_ps128(v)); }
    static constexpr int kRowBlock = 2;
    // Low halves of both rows land side by side at p, high halves at p + stride, so two stores
    // replace four.
    static void storeRowBlock(float* p, size_t stride, const Reg* rows) {
        _mm256_storeu_ps(p, _mm256_permute2f128_ps(rows[0], rows[1], 0x20));
        _mm256_storeu_ps(p + stride, _mm256_permute2f128_ps(rows[0], rows[1], 0x31));
    }
    static void storeQuads(float* p, size_t stride, Reg v, int quads) {
        _mm_storeu_ps(p, _mm256_castps256_ps128(v));
        if (quads > 1) _mm_storeu_ps(p + stride, _mm256_extractf128_ps(v, 1));
    }
};

}  // namespace
}  // namespace kernels
}  // namespace MNN
