// Size arithmetic that reports overflow instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace MNN {

// Every size in the engine is computed through these: an empty optional is an overflow.
inline std::optional<size_t> checkedMul(size_t a, size_t b) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<size_t> checkedAdd(size_t a, size_t b) {
    size_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
// The largest byte size the engine will allocate for one tensor or buffer.
constexpr size_t kMaxTensorBytes = size_t(1) << 40;
// A float count no allocation grants: scratch sized so makes the run fail for want of memory.
constexpr size_t kUnallocatableFloats = kMaxTensorBytes / sizeof(float) + 1;

inline int64_t roundUp4(int64_t v) { return (v + 3) / 4 * 4; }

}  // namespace MNN
