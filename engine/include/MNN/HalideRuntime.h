// Element types and buffer descriptors shared by every tensor.
#ifndef MNN_HALIDE_HALIDERUNTIME_H
#define MNN_HALIDE_HALIDERUNTIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALIDE_ALWAYS_INLINE __attribute__((always_inline)) inline

typedef enum halide_type_code_t {
    halide_type_int = 0,
    halide_type_uint = 1,
    halide_type_float = 2,
    halide_type_handle = 3,
    halide_type_bfloat = 4
} halide_type_code_t;

// Exactly 32 bits: a type code, a width in bits and a lane count.
struct halide_type_t {
    __attribute__((aligned(1))) halide_type_code_t code;
    __attribute__((aligned(1))) uint8_t bits;
    __attribute__((aligned(2))) uint16_t lanes;

#ifdef __cplusplus
    // A lane count left out means one value per element, so halide_type_t(halide_type_float, 32)
    // is a plain 32-bit float.
    HALIDE_ALWAYS_INLINE halide_type_t(halide_type_code_t code, uint8_t bits, uint16_t lanes = 1)
        : code(code), bits(bits), lanes(lanes) {}
    // A default type has zero bits, so bytes() gives 0 until a real type is set.
    HALIDE_ALWAYS_INLINE halide_type_t() : code((halide_type_code_t)0), bits(0), lanes(0) {}
    HALIDE_ALWAYS_INLINE bool operator==(const halide_type_t& other) const {
        // The type code counts as well as the width: int32_t and float both take four bytes but do
        // not compare equal.
        return code == other.code && bits == other.bits && lanes == other.lanes;
    }
    HALIDE_ALWAYS_INLINE bool operator!=(const halide_type_t& other) const { return !(*this == other); }
    // Rounds bits up to whole bytes: 32 gives 39 / 8 = 4, and the 1-bit bool gives 8 / 8 = 1.
    // Lanes are not multiplied in.
    HALIDE_ALWAYS_INLINE int bytes() const { return (bits + 7) / 8; }
#endif
};

struct halide_device_interface_t;

typedef struct halide_dimension_t {
    int32_t min, extent, stride;
    uint32_t flags;
#ifdef __cplusplus
    HALIDE_ALWAYS_INLINE halide_dimension_t() : min(0), extent(0), stride(0), flags(0) {}
    HALIDE_ALWAYS_INLINE halide_dimension_t(int32_t m, int32_t e, int32_t s, uint32_t f = 0)
        : min(m), extent(e), stride(s), flags(f) {}
    // min and flags take part too, so two dimensions of the same extent and stride can still
    // differ.
    HALIDE_ALWAYS_INLINE bool operator==(const halide_dimension_t& other) const {
        return min == other.min && extent == other.extent && stride == other.stride && flags == other.flags;
    }
    HALIDE_ALWAYS_INLINE bool operator!=(const halide_dimension_t& other) const { return !(*this == other); }
#endif
} halide_dimension_t;

typedef struct halide_buffer_t {
    uint64_t device;
    const struct halide_device_interface_t* device_interface;
    uint8_t* host;
    uint64_t flags;
    struct halide_type_t type;
    int32_t dimensions;
    // Points to the per-axis records. Tensor::length and Tensor::stride index it unchecked, so an
    // index must lie in 0 to dimensions - 1. Copying the struct copies this pointer, not the
    // records.
    halide_dimension_t* dim;
    void* padding;
} halide_buffer_t;

#ifdef __cplusplus
}  // extern "C"

// Has no general body, so a T without a specialization below fails to build instead of getting a
// made-up type.
template <typename T>
HALIDE_ALWAYS_INLINE halide_type_t halide_type_of();

#define MNN_HALIDE_TYPE_OF(T, CODE, BITS) \
    template <>                           \
    HALIDE_ALWAYS_INLINE halide_type_t halide_type_of<T>() { return halide_type_t(CODE, BITS); }
MNN_HALIDE_TYPE_OF(float, halide_type_float, 32)
MNN_HALIDE_TYPE_OF(double, halide_type_float, 64)
MNN_HALIDE_TYPE_OF(bool, halide_type_uint, 1)
MNN_HALIDE_TYPE_OF(uint8_t, halide_type_uint, 8)
MNN_HALIDE_TYPE_OF(uint16_t, halide_type_uint, 16)
MNN_HALIDE_TYPE_OF(uint32_t, halide_type_uint, 32)
MNN_HALIDE_TYPE_OF(uint64_t, halide_type_uint, 64)
MNN_HALIDE_TYPE_OF(int8_t, halide_type_int, 8)
MNN_HALIDE_TYPE_OF(int16_t, halide_type_int, 16)
MNN_HALIDE_TYPE_OF(int32_t, halide_type_int, 32)
MNN_HALIDE_TYPE_OF(int64_t, halide_type_int, 64)
#undef MNN_HALIDE_TYPE_OF
#endif

#endif
