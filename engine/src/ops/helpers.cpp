// Helpers shared by the op kernels.
#include "ops/op.hpp"

namespace MNN {

// Too many dims or a negative one is refused before the tensor is touched; a zero dim is allowed.
ErrorCode setOutput(Tensor* t, const std::vector<int>& dims, halide_type_t type, Layout layout) {
    if (dims.size() > static_cast<size_t>(kMaxDims)) return COMPUTE_SIZE_ERROR;
    for (int d : dims)
        if (d < 0) return COMPUTE_SIZE_ERROR;
    TensorUtils::setShape(t, dims, type, layout);
    // The size can be computed only once the shape is set, so on this failure the tensor already
    // carries the rejected shape.
    return TensorUtils::byteSize(t) ? NO_ERROR : COMPUTE_SIZE_ERROR;
}

Layout layoutOf(fb::MNN_DATA_FORMAT format) {
    switch (format) {
        case fb::MNN_DATA_FORMAT_NHWC: return Layout::NHWC;
        case fb::MNN_DATA_FORMAT_NC4HW4: return Layout::NC4HW4;
        // Unknown formats land here too, so a caller that must refuse them has to check first.
        default: return Layout::NCHW;
    }
}

// Gives the element type used in memory, which can be narrower than the declared one: double is
// held as float and int64 as int32. Code that loads such data must narrow it to match.
halide_type_t halideTypeOf(fb::DataType type) {
    switch (type) {
        case fb::DataType_DT_FLOAT:
        case fb::DataType_DT_DOUBLE: return halide_type_of<float>();
        case fb::DataType_DT_BFLOAT16: return halide_type_t(halide_type_bfloat, 16);
        case fb::DataType_DT_INT8:
        case fb::DataType_DT_QINT8: return halide_type_of<int8_t>();
        case fb::DataType_DT_UINT8:
        case fb::DataType_DT_QUINT8: return halide_type_of<uint8_t>();
        case fb::DataType_DT_INT16:
        case fb::DataType_DT_QINT16: return halide_type_of<int16_t>();
        case fb::DataType_DT_UINT16:
        case fb::DataType_DT_QUINT16: return halide_type_of<uint16_t>();
        default: return halide_type_of<int32_t>();  // int32, int64, bool, qint32
    }
}

// A negative `outputs` means one or more outputs are accepted. Missing index arrays count as zero
// entries.
bool hasArity(const fb::Op& op, int minInputs, int maxInputs, int outputs, std::string& error) {
    int in = op.inputIndexes() ? static_cast<int>(op.inputIndexes()->size()) : 0;
    int out = op.outputIndexes() ? static_cast<int>(op.outputIndexes()->size()) : 0;
    if (in < minInputs || in > maxInputs) {
        error = "wrong number of inputs";
        return false;
    }
    if (outputs >= 0 ? out != outputs : out < 1) {
        error = "wrong number of outputs";
        return false;
    }
    return true;
}

// Counts a negative axis from the end, in place: with rank 4, -1 becomes 3. The axis is modified
// even on failure, so -5 is left as -1, and rank 0 always fails.
bool normalizeAxis(int& axis, int rank) {
    if (axis < 0) axis += rank;
    return axis >= 0 && axis < rank;
}

}  // namespace MNN
