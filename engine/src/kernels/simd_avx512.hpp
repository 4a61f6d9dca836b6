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
    // Pixels (4 floats each) 0, 2, 4, 6 from p; reads no further than pixel 6.
    static Reg loadStride2(const float* p) {
        const __m512i pick = _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
        return _mm512_permutex2var_ps(_mm512_loadu_ps(p), pick, _mm512_maskz_loadu_ps(0x0FFF, p + 16));
    }
    // Pixels at p, p + step, p + 2 * step, p + 3 * step.
    static Reg loadStrided(const float* p, size_t step) {
        __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(p));
        v = _mm512_insertf32x4(v, _mm_loadu_ps(p + step), 1);
        v = _mm512_insertf32x4(v, _mm_loadu_ps(p + 2 * step), 2);
        return _mm512_insertf32x4(v, _mm_loadu_ps(p + 3 * step), 3);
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
