// Scalar math and tensor helpers shared by the elementwise kernels. The float functions are
// branch-free and call nothing, so loops over them vectorize.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/tensor_utils.hpp"

namespace MNN {
namespace elementwise {

inline float bitsToFloat(int32_t v) { return __builtin_bit_cast(float, v); }
inline int32_t floatToBits(float v) { return __builtin_bit_cast(int32_t, v); }

// c ? a : b through bit masks. A plain ?: on floats is a branch that GCC (with the default
// -ftrapping-math) will not turn into a vector select once arithmetic feeds or follows it.
inline float pick(bool c, float a, float b) {
    int32_t mask = -int32_t(c);
    return bitsToFloat((floatToBits(a) & mask) | (floatToBits(b) & ~mask));
}

// Like maxps/minps (and MNN's vector code), b when either operand is NaN.
inline float maxOf(float a, float b) { return pick(a > b, a, b); }
inline float minOf(float a, float b) { return pick(a < b, a, b); }
inline float clampTo(float x, float lo, float hi) { return minOf(maxOf(x, lo), hi); }

// e^x with x clamped to [-87, 87] first, as MNN does (so exp(100) is 6.08e37, not inf).
// Range reduction x = k ln2 + r, |r| <= ln2/2, and a degree-7 Taylor polynomial: ~1 ulp.
inline float expClamped(float x) {
    x = clampTo(x, -87.f, 87.f);
    // Adding 1.5 * 2^23 rounds x / ln2 to an integer held in the low mantissa bits.
    constexpr float kRound = 12582912.f;
    float t = x * 1.44269504f + kRound;
    float k = t - kRound;
    int32_t n = floatToBits(t) - floatToBits(kRound);
    float r = x - k * 0.693359375f;  // ln2 in two parts: the first is exact in k * part
    r = r + k * 2.12194440e-4f;
    float p = 1.f / 5040;
    p = p * r + 1.f / 720;
    p = p * r + 1.f / 120;
    p = p * r + 1.f / 24;
    p = p * r + 1.f / 6;
    p = p * r + 0.5f;
    p = p * r + 1.f;
    p = p * r + 1.f;
    return p * bitsToFloat((n + 127) << 23);
}

// e^x - 1, accurate near zero where e^x - 1 cancels.
inline float expm1Clamped(float x) {
    float small = x * (1.f + x * (0.5f + x * (1.f / 6 + x * (1.f / 24 + x * (1.f / 120 + x * (1.f / 720 + x * (1.f / 5040)))))));
    float large = expClamped(x) - 1.f;
    return pick(std::fabs(x) < 0.34657359f, small, large);
}

// Lambert's continued fraction for tanh, truncated; exact to float precision for |x| < 1
// and the approximation MNN's GELU is defined with.
inline float tanhLambert(float x) {
    float x2 = x * x;
    float num = ((x2 + 378.f) * x2 + 17325.f) * x2 + 135135.f;
    float den = ((28.f * x2 + 3150.f) * x2 + 62370.f) * x2 + 135135.f;
    return x * num / den;
}

inline float tanhAccurate(float x) {
    float e = expClamped(-2.f * std::fabs(x));
    float far = std::copysign((1.f - e) / (1.f + e), x);
    return pick(std::fabs(x) < 0.625f, tanhLambert(x), far);
}

inline float sigmoid(float x) { return 1.f / (1.f + expClamped(-x)); }

// MNN's GELU: the tanh form, with tanh from the continued fraction on an argument clamped to
// [-5, 5]. Not the erf form (GELU_STANDARD).
inline float geluTanh(float x) {
    float u = (x * x * x * 0.044715f + x) * 0.79788458f;
    float t = clampTo(tanhLambert(clampTo(u, -5.f, 5.f)), -1.f, 1.f);
    return (1.f + t) * x * 0.5f;
}

// MNN divides by 6 rather than multiplying by 1/6; so do we, for identical results.
inline float hardSwish(float x) { return x * clampTo(x + 3.f, 0.f, 6.f) / 6.f; }

// float or double to int32 as x86's cvttss2si converts: truncation, and INT32_MIN for NaN
// and values out of range (what MNN's casts produce on x86).
template <typename F>
inline int32_t truncToInt32(F f) {
    return f >= F(-2147483648.0) && f < F(2147483648.0) ? static_cast<int32_t>(f) : INT32_MIN;
}

// Elements a tensor's memory holds, NC4HW4 padding included.
inline size_t storedCount(const Tensor* t) {
    return TensorUtils::byteSize(t).value_or(0) / t->getType().bytes();
}

// Zeroes the padding channels of an NC4HW4 tensor after a computation that ran over them.
inline void clearPackedPadding(Tensor* t) {
    if (TensorUtils::layout(t) != Layout::NC4HW4 || t->dimensions() < 2) return;
    size_t channels = t->length(1), used = channels % 4;
    if (used == 0) return;
    size_t plane = 1;
    for (int i = 2; i < t->dimensions(); ++i) plane *= t->length(i);
    size_t width = t->getType().bytes(), blocks = (channels + 3) / 4;
    auto base = t->host<uint8_t>();
    for (size_t n = 0; n < static_cast<size_t>(t->length(0)); ++n) {
        auto last = base + ((n * blocks + blocks - 1) * plane) * 4 * width;
        for (size_t p = 0; p < plane; ++p) std::memset(last + (p * 4 + used) * width, 0, (4 - used) * width);
    }
}

}  // namespace elementwise
}  // namespace MNN
