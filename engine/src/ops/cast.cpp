// Cast between element types, with the conversions (and only those) MNN's CPU backend has.
#include <cstring>

#include "ops/elementwise_math.hpp"
#include "ops/op.hpp"

namespace MNN {

using namespace elementwise;

namespace {

using CastFn = void (*)(const void* in, void* out, size_t count);

template <typename From, typename To, typename F>
void convertAll(const void* in, void* out, size_t count, F f) {
    auto src = static_cast<const From*>(in);
    auto dst = static_cast<To*>(out);
    for (size_t i = 0; i < count; ++i) dst[i] = f(src[i]);
}

template <typename From, typename To>
void convertValue(const void* in, void* out, size_t count) {
    convertAll<From, To>(in, out, count, [](From v) { return static_cast<To>(v); });
}

// Narrowing keeps the low bits; floats go through int32 first, as x86 converts them
// (so 300.0 becomes 44 and -1.0 becomes 255 in uint8).
template <typename To>
void floatToInt(const void* in, void* out, size_t count) {
    convertAll<float, To>(in, out, count, [](float v) { return static_cast<To>(truncToInt32(v)); });
}

// DT_BOOL from any 4-byte type: 1 unless all bits are zero (a float -0.0 gives 1).
void bitsToBool(const void* in, void* out, size_t count) {
    convertAll<uint32_t, int32_t>(in, out, count, [](uint32_t v) { return int32_t(v != 0); });
}

void bfloat16ToFloat(const void* in, void* out, size_t count) {
    convertAll<uint16_t, uint32_t>(in, out, count, [](uint16_t v) { return uint32_t(v) << 16; });
}

void copyBytes(const void* in, void* out, size_t bytes) { std::memcpy(out, in, bytes); }

// Tensor element types as MNN sets them; types it cannot hold leave the input's type.
std::optional<halide_type_t> heldType(fb::DataType type) {
    switch (type) {
        case fb::DataType_DT_INVALID:
        case fb::DataType_DT_STRING:
        case fb::DataType_DT_COMPLEX64:
        case fb::DataType_DT_COMPLEX128:
        case fb::DataType_DT_HALF:
        case fb::DataType_DT_RESOURCE:
        case fb::DataType_DT_VARIANT: return std::nullopt;
        default: return halideTypeOf(type);
    }
}

halide_type_t outputType(halide_type_t in, fb::DataType dst) { return heldType(dst).value_or(in); }

// MNN chooses by the requested type with bool and int64 read as int32, double as float.
fb::DataType requested(fb::DataType dst) {
    switch (dst) {
        case fb::DataType_DT_BOOL:
        case fb::DataType_DT_INT64: return fb::DataType_DT_INT32;
        case fb::DataType_DT_DOUBLE: return fb::DataType_DT_FLOAT;
        default: return dst;
    }
}

// The conversion, where copyBytes counts bytes and the others elements; null when MNN has none.
CastFn castFunction(halide_type_t in, fb::DataType dst) {
    if (in.bytes() == 4 && dst == fb::DataType_DT_BOOL) return bitsToBool;
    if (outputType(in, dst) == in) return copyBytes;
    auto f32 = halide_type_of<float>(), i32 = halide_type_of<int32_t>();
    auto u8 = halide_type_of<uint8_t>(), i8 = halide_type_of<int8_t>();
    switch (requested(dst)) {
        case fb::DataType_DT_INT32:
            if (in == f32) return floatToInt<int32_t>;
            if (in == u8) return convertValue<uint8_t, int32_t>;
            if (in == i8) return convertValue<int8_t, int32_t>;
            return nullptr;
        case fb::DataType_DT_FLOAT:
            if (in == i32) return convertValue<int32_t, float>;
            if (in == u8) return convertValue<uint8_t, float>;
            if (in == i8) return convertValue<int8_t, float>;
            if (in == halide_type_t(halide_type_bfloat, 16)) return bfloat16ToFloat;
            return nullptr;
        case fb::DataType_DT_INT8:
            if (in == f32) return floatToInt<int8_t>;
            if (in == i32) return convertValue<int32_t, int8_t>;
            return nullptr;
        case fb::DataType_DT_UINT8:
            if (in == f32) return floatToInt<uint8_t>;
            if (in == i32) return convertValue<int32_t, uint8_t>;
            if (in == i8) return convertValue<int8_t, uint8_t>;
            return nullptr;
        default: return nullptr;
    }
}

class CastKernel : public OpKernel {
public:
    explicit CastKernel(fb::DataType dst) : mDst(dst) {}

    InputLayout inputLayout(const TensorList&) const override { return InputLayout::Elementwise; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0];
        if (!castFunction(in->getType(), mDst)) return NOT_SUPPORT;
        return setOutput(outputs[0], in->shape(), outputType(in->getType(), mDst), TensorUtils::originLayout(in));
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto in = inputs[0];
        auto fn = castFunction(in->getType(), mDst);
        size_t count = storedCount(in);
        if (fn == copyBytes) count *= in->getType().bytes();
        fn(in->host<void>(), outputs[0]->host<void>(), count);
        return NO_ERROR;
    }

private:
    fb::DataType mDst;
};

}  // namespace

std::unique_ptr<OpKernel> makeCast(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::CastParam>(op, error);
    if (!hasArity(op, 1, 1, 1, error) || !param) return nullptr;
    return std::make_unique<CastKernel>(param->dstT());
}

}  // namespace MNN
