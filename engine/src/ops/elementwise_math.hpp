// Scalar math and tensor helpers shared by the elementwise kernels. The float functions up to
// hardSwish are branch-free and call nothing, so loops over them vectorize.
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
// Range reduction x = k ln2 + r, |r| <= ln2/2, and a degree-7 Taylor polynomial in r:
// within 1e-7 relative.
inline float expClamped(float x) {
    x = clampTo(x, -87.f, 87.f);
    // Adding 1.5 * 2^23 rounds x / ln2 to an integer held in the low mantissa bits.
    constexpr float kRound = 12582912.f;
    float t = x * 1.44269504f + kRound;
    float k = t - kRound;
    int32_t n = floatToBits(t) - floatToBits(kRound);
    // ln2 = 0.693359375 - 2.12194440e-4; k times the short first part is exact.
    float r = x - k * 0.693359375f;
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

// Lambert's continued fraction for tanh, truncated after 135135 = 13!!, as numerator and
// denominator: exact to float precision for |x| < 1, and the approximation MNN's GELU uses.
inline float lambertNumerator(float x, float x2) { return x * (((x2 + 378.f) * x2 + 17325.f) * x2 + 135135.f); }
inline float lambertDenominator(float x2) { return ((28.f * x2 + 3150.f) * x2 + 62370.f) * x2 + 135135.f; }
inline float tanhLambert(float x) { return lambertNumerator(x, x * x) / lambertDenominator(x * x); }

// tanh as (1 - e) / (1 + e), e = exp(-2|x|), except near zero where that cancels and the
// continued fraction takes over; one division serves both.
inline float tanhAccurate(float x) {
    float x2 = x * x, e = expClamped(-2.f * std::fabs(x));
    bool nearZero = std::fabs(x) < 0.625f;
    float num = pick(nearZero, lambertNumerator(x, x2), std::copysign(1.f - e, x));
    float den = pick(nearZero, lambertDenominator(x2), 1.f + e);
    return num / den;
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

// MNN's SIGN: NaN gives 0.
template <typename T>
inline T signOf(T x) {
    return x > 0 ? T(1) : (x < 0 ? T(-1) : T(0));
}

// erf^-1 by Giles' single-precision polynomials in w = -log(1 - x^2). MNN returns +inf at
// both x = 1 and x = -1; kept.
inline float erfInverse(float x) {
    constexpr float kCentral[] = {2.81022636e-08f, 3.43273939e-07f, -3.5233877e-06f, -4.39150654e-06f, 0.00021858087f,
                                  -0.00125372503f, -0.00417768164f, 0.246640727f,    1.50140941f};
    constexpr float kTail[] = {-0.000200214257f, 0.000100950558f, 0.00134934322f, -0.00367342844f, 0.00573950773f,
                               -0.0076224613f,   0.00943887047f,  1.00167406f,    2.83297682f};
    if (std::fabs(std::fabs(x) - 1.f) < 1e-8f) return __builtin_inff();
    float w = -std::log1p(-x * x);
    bool central = w < 5.f;
    const float* c = central ? kCentral : kTail;
    w = central ? w - 2.5f : std::sqrt(w) - 3.f;
    float p = c[0];
    for (int i = 1; i < 9; ++i) p = c[i] + p * w;
    return p * x;
}

// log(1 + e^x) without overflow, in double as MNN computes it.
inline float softplus(float x) {
    double v = x;
    return static_cast<float>(v > 0 ? v + std::log(1. + std::exp(-v)) : std::log(1. + std::exp(v)));
}

// MNN's GELU_STANDARD, in double as MNN computes it.
inline float geluErf(float x) { return static_cast<float>((std::erf(x * 0.7071067932881648) + 1) * x * 0.5); }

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
