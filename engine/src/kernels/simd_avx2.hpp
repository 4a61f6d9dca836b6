// 8-lane float vector operations, for translation units built with AVX2 and FMA.
// Only included by such files; everything here has internal linkage.
#pragma once

#include <immintrin.h>

#include <cstddef>

namespace MNN {
namespace kernels {
namespace {

struct Avx2 {
    using Reg = __m256;
    static constexpr int kLanes = 8;
    static Reg zero() { return _mm256_setzero_ps(); }
    static Reg set1(float v) { return _mm256_set1_ps(v); }
    static Reg load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
    static Reg fmadd(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
    static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
    static Reg clamp(Reg v, Reg lo, Reg hi) { return _mm256_min_ps(_mm256_max_ps(v, lo), hi); }
    static Reg broadcast4(const float* p) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)); }
    static Reg loadStride2(const float* p) { return loadStrided(p, 8); }
    static Reg loadStrided(const float* p, size_t step) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + step), 1);
    }
    static void storeQuads(float* p, size_t stride, Reg v, int quads) {
        _mm_storeu_ps(p, _mm256_castps256_ps128(v));
        if (quads > 1) _mm_storeu_ps(p + stride, _mm256_extractf128_ps(v, 1));
    }
};

}  // namespace
}  // namespace kernels
}  // namespace MNN
