// Ops that shape the graph itself: inputs, constants and layout conversions.
#include <algorithm>
#include <climits>
#include <cstring>

#include "ops/op.hpp"

namespace MNN {

namespace {
// The session owns an input's shape (from the model, or from resizeTensor).
class InputKernel : public OpKernel {
public:
    // The output's shape is left untouched, so whatever was set on it beforehand stands.
    ErrorCode inferShape(const TensorList&, const TensorList&) const override { return NO_ERROR; }
    ErrorCode run(const TensorList&, const TensorList&, Workspace&) const override { return NO_ERROR; }
};

// The values live in one of two places: an array inside the model buffer, which is only borrowed
// and so must outlive the kernel, or mConverted, which the kernel owns.
class ConstKernel : public OpKernel {
public:
    ConstKernel(std::vector<int> dims, halide_type_t type, Layout layout, const void* data,
                std::vector<uint8_t> converted)
        : mDims(std::move(dims)), mType(type), mLayout(layout), mData(data), mConverted(std::move(converted)) {
        // Taken from the member after the move, since the parameter has been emptied by then.
        // mData now points into the kernel's own vector, so mConverted must not be resized or
        // reassigned later.
        if (!mConverted.empty()) mData = mConverted.data();
    }
    ErrorCode inferShape(const TensorList&, const TensorList& outputs) const override {
        // makeConst has already tried these same arguments on a temporary tensor, so a bad shape
        // is refused when the kernel is built.
        return setOutput(outputs[0], mDims, mType, mLayout);
    }
    // run copies nothing into the output; this pointer is how the values are reached. It can be
    // null for a constant with no elements.
    const void* constantData() const override { return mData; }
    ErrorCode run(const TensorList&, const TensorList&, Workspace&) const override { return NO_ERROR; }

private:
    std::vector<int> mDims;
    halide_type_t mType;
    Layout mLayout;
    const void* mData;
    std::vector<uint8_t> mConverted;  // int64 and float16 data, narrowed as MNN holds it
};

// Widens an IEEE half to a float exactly, by moving the bit fields and changing the exponent bias
// from 15 to 127. For example 0x3C00 has exponent 15 and mantissa 0, which becomes exponent 127,
// or 1.0.
float halfToFloat(uint16_t h) {
    uint32_t sign = (h & 0x8000u) << 16, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0) {
        // Keeps the sign, so 0x8000 becomes -0.0.
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // A subnormal has no implicit leading one, so the mantissa shifts left until bit 10 is
            // set and the exponent drops once per shift. For 0x0001 that takes ten shifts, from
            // 113 to 103, giving 2^-24.
            exponent = 127 - 15 + 1;
            while (!(mantissa & 0x400)) {
                mantissa <<= 1;
                --exponent;
            }
            bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
        }
    } else if (exponent == 31) {
        // Infinity has a zero mantissa and stays infinity; a NaN keeps its nonzero payload and so
        // stays a NaN.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// An absent array counts as empty, which lets the length checks in makeConst cover it without a
// separate null test.
template <typename Vec>
size_t lengthOf(const Vec* v) {
    return v ? v->size() : 0;
}
}  // namespace

std::unique_ptr<OpKernel> makeInput(const fb::Op& op, std::string& error) {
    // Must come before dims() is read below, because main_as_Input() gives null when the op
    // carries another parameter type.
    if (!hasArity(op, 0, 0, 1, error) || !paramAs<fb::Input>(op, error)) return nullptr;
    auto dims = op.main_as_Input()->dims();
    if (dims && dims->size() > static_cast<size_t>(kMaxDims)) {
        error = "more than 9 dimensions";
        return nullptr;
    }
    return std::make_unique<InputKernel>();
}

std::unique_ptr<OpKernel> makeConst(const fb::Op& op, std::string& error) {
    auto blob = op.main_as_Blob();
    // blob may be null until this check has passed, so nothing above it may dereference the
    // pointer.
    if (!hasArity(op, 0, 0, 1, error) || !paramAs<fb::Blob>(op, error)) return nullptr;
    std::vector<int> dims;
    if (blob->dims()) dims.assign(blob->dims()->begin(), blob->dims()->end());
    auto type = halideTypeOf(blob->dataType());
    auto layout = layoutOf(blob->dataFormat());
    // A temporary tensor that serves only to validate the shape and work out its storage size.
    Tensor shape(0);
    if (setOutput(&shape, dims, type, layout) != NO_ERROR) {
        error = "invalid constant shape";
        return nullptr;
    }
    // The dereference holds because setOutput returns NO_ERROR only when byteSize has a value. The
    // count is of stored values, so NC4HW4 padding is included: 1x5x2x2 needs 32 values, not 20.
    size_t elements = *TensorUtils::byteSize(&shape) / type.bytes();
    const void* data = nullptr;
    size_t available = 0;
    std::vector<uint8_t> converted;
    switch (blob->dataType()) {
        case fb::DataType_DT_FLOAT:
        case fb::DataType_DT_DOUBLE:
            // Both types read the float array, in line with halideTypeOf, which maps double to
            // float.
            data = blob->float32s() ? blob->float32s()->data() : nullptr;
            available = lengthOf(blob->float32s());
            break;
        case fb::DataType_DT_HALF:
            available = lengthOf(blob->uint8s()) / 2;
            // Tested before any read. When the data is too short, converted stays empty and the
            // shared check after the switch reports the error.
            if (available >= elements) {
                converted.resize(elements * 4);
                auto halves = blob->uint8s()->data();
                for (size_t i = 0; i < elements; ++i) {
                    // The bytes are joined low byte first, whatever the host's byte order: 0x00,
                    // 0x3C gives 0x3C00.
                    uint16_t h = uint16_t(halves[2 * i]) | uint16_t(halves[2 * i + 1]) << 8;
                    float f = halfToFloat(h);
                    std::memcpy(&converted[i * 4], &f, 4);
                }
            }
            break;
        case fb::DataType_DT_INT64:
            available = lengthOf(blob->int64s());
            if (available >= elements) {
                converted.resize(elements * 4);
                for (size_t i = 0; i < elements; ++i) {
                    // Saturate: a wrapped int64 such as INT64_MAX (an "until the end" bound) would flip sign.
                    int64_t wide = blob->int64s()->Get(i);
                    // For example 5000000000 becomes 2147483647, where plain truncation would give
                    // 705032704.
                    int32_t v = static_cast<int32_t>(std::clamp<int64_t>(wide, INT32_MIN, INT32_MAX));
                    std::memcpy(&converted[i * 4], &v, 4);
                }
            }
            break;
        case fb::DataType_DT_UINT8:
        case fb::DataType_DT_QUINT8:
            data = blob->uint8s() ? blob->uint8s()->data() : nullptr;
            available = lengthOf(blob->uint8s());
            break;
        case fb::DataType_DT_INT8:
        case fb::DataType_DT_QINT8:
            data = blob->int8s() ? blob->int8s()->data() : nullptr;
            available = lengthOf(blob->int8s());
            break;
        case fb::DataType_DT_INT32:
        case fb::DataType_DT_BOOL:
        case fb::DataType_DT_QINT32:
            // Bools are stored one per int32, matching the int32 element type halideTypeOf gives
            // them.
            data = blob->int32s() ? blob->int32s()->data() : nullptr;
            available = lengthOf(blob->int32s());
            break;
        default:
            error = std::string("constant of unsupported type ") + fb::EnumNameDataType(blob->dataType());
            return nullptr;
    }
    // Surplus values are accepted and ignored. A shape with zero elements passes even when the
    // array is absent.
    if (available < elements) {
        error = "constant holds fewer values than its shape";
        return nullptr;
    }
    return std::make_unique<ConstKernel>(std::move(dims), type, layout, data, std::move(converted));
}

namespace {
class ConvertTensorKernel : public OpKernel {
public:
    explicit ConvertTensorKernel(Layout dest) : mDest(dest) {}
    // inferShape compares the input's own layout with the target, so the input has to arrive
    // unconverted.
    InputLayout inputLayout(const TensorList&) const override { return InputLayout::AsIs; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto dims = inputs[0]->shape();
        auto from = TensorUtils::layout(inputs[0]);
        bool fromNHWC = from == Layout::NHWC, toNHWC = mDest == Layout::NHWC;
        // NCHW and NC4HW4 list their dims in the same order, so the channel dim moves only when
        // exactly one side is NHWC. Tensors of rank 2 or less keep their dims as they are.
        if (dims.size() > 2 && fromNHWC != toNHWC) {
            if (toNHWC) {
                // {1, 3, 224, 224} becomes {1, 224, 224, 3}; the other branch does the reverse.
                int c = dims[1];
                dims.erase(dims.begin() + 1);
                dims.push_back(c);
            } else {
                int c = dims.back();
                dims.pop_back();
                dims.insert(dims.begin() + 1, c);
            }
        }
        return setOutput(outputs[0], dims, inputs[0]->getType(), mDest);
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        return outputs[0]->copyFromHostTensor(inputs[0]) ? NO_ERROR : INVALID_VALUE;
    }

private:
    Layout mDest;
};
}  // namespace

std::unique_ptr<OpKernel> makeConvertTensor(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error) || !paramAs<fb::TensorConvertInfo>(op, error)) return nullptr;
    auto dest = op.main_as_TensorConvertInfo()->dest();
    // Checked here because layoutOf turns any format it does not know into NCHW, which would hide
    // an unsupported target.
    if (dest != fb::MNN_DATA_FORMAT_NCHW && dest != fb::MNN_DATA_FORMAT_NHWC && dest != fb::MNN_DATA_FORMAT_NC4HW4) {
        error = "unsupported destination format";
        return nullptr;
    }
    return std::make_unique<ConvertTensorKernel>(layoutOf(dest));
}

}  // namespace MNN
