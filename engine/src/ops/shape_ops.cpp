// Ops that report shapes (Shape, Rank, Size) and ops that only reinterpret the extents of
// their input (Reshape, Flatten, Squeeze, Unsqueeze, ExpandDims).
#include <algorithm>
#include <climits>
#include <cstring>

#include "ops/data_movement.hpp"

namespace MNN {

namespace {

// NCHW-ordered extents in NHWC order (channels last).
std::vector<int> channelsLast(std::vector<int> dims) {
    if (dims.size() > 2) {
        int channels = dims[1];
        dims.erase(dims.begin() + 1);
        dims.push_back(channels);
    }
    return dims;
}

// Base of the shape reporters: they read extents only, so the session neither converts
// nor computes their input's contents. The result takes the op's default format, as in MNN.
class ShapeReporter : public OpKernel {
public:
    explicit ShapeReporter(Layout layout) : mLayout(layout) {}
    InputLayout inputLayout(const TensorList&) const override { return InputLayout::AsIs; }
    bool needsInputValues() const override { return false; }

protected:
    Layout mLayout;
};

// Extents as int32. An NC4HW4 input of an op whose default format is NHWC (models from
// TensorFlow) reports its extents in NHWC order, as MNN does.
class ShapeKernel : public ShapeReporter {
public:
    using ShapeReporter::ShapeReporter;
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        return setOutput(outputs[0], {inputs[0]->dimensions()}, halide_type_of<int32_t>(), mLayout);
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto dims = inputs[0]->shape();
        if (TensorUtils::layout(inputs[0]) == Layout::NC4HW4 && mLayout == Layout::NHWC) dims = channelsLast(dims);
        std::copy(dims.begin(), dims.end(), outputs[0]->host<int32_t>());
        return NO_ERROR;
    }
};

class RankKernel : public ShapeReporter {
public:
    using ShapeReporter::ShapeReporter;
    ErrorCode inferShape(const TensorList&, const TensorList& outputs) const override {
        return setOutput(outputs[0], {}, halide_type_of<int32_t>(), mLayout);
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        outputs[0]->host<int32_t>()[0] = inputs[0]->dimensions();
        return NO_ERROR;
    }
};

class SizeKernel : public ShapeReporter {
public:
    using ShapeReporter::ShapeReporter;
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        if (TensorUtils::elementCount(inputs[0]) > static_cast<size_t>(INT_MAX)) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], {}, halide_type_of<int32_t>(), mLayout);
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        outputs[0]->host<int32_t>()[0] = static_cast<int32_t>(TensorUtils::elementCount(inputs[0]));
        return NO_ERROR;
    }
};

template <typename Kernel>
std::unique_ptr<OpKernel> makeReporter(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    return std::make_unique<Kernel>(layoutOf(op.defaultDimentionFormat()));
}

// Base of the ops whose output holds the input's elements in the same order.
class ViewKernel : public OpKernel {
public:
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        std::memcpy(outputs[0]->host<void>(), inputs[0]->host<void>(), *TensorUtils::byteSize(outputs[0]));
        return NO_ERROR;
    }

protected:
    static ErrorCode setView(Tensor* output, const Tensor* input, const std::vector<int>& dims) {
        return setOutput(output, dims, input->getType(), TensorUtils::originLayout(input));
    }
};

// The axes an op lists in its parameters, or else in its second input.
std::optional<std::vector<int>> listedAxes(const flatbuffers::Vector<int32_t>* param, const TensorList& inputs) {
    if (param) return std::vector<int>(param->begin(), param->end());
    if (inputs.size() > 1) return intValues(inputs[1]);
    return std::vector<int>{};
}

// Reshape. A 0 copies the input's extent (unless the target shape is an NHWC tensor, as
// from TensorFlow), one -1 takes the remaining elements. The input is taken as MNN holds
// it: an NC4HW4 input stays NC4HW4, and when the op's dimType is NHWC its elements are
// reordered in NHWC order (a target shape given as an input is then NHWC, too).
class ReshapeKernel : public OpKernel {
public:
    ReshapeKernel(std::vector<int> dims, bool shapeFromInput, bool nhwcOrder)
        : mDims(std::move(dims)), mShapeFromInput(shapeFromInput), mNhwcOrder(nhwcOrder) {}
    InputLayout inputLayout(const TensorList&) const override { return InputLayout::AsIs; }
    std::vector<int> shapeInputs() const override { return mShapeFromInput ? std::vector<int>{1} : std::vector<int>{}; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        const Tensor* input = inputs[0];
        bool packed = TensorUtils::layout(input) == Layout::NC4HW4;
        bool literalZeros = false;
        std::vector<int> target = mDims;
        if (mShapeFromInput) {
            auto values = intValues(inputs[1]);
            if (!values) return COMPUTE_SIZE_ERROR;
            target = *values;
            literalZeros = TensorUtils::layout(inputs[1]) == Layout::NHWC;
            if (packed && mNhwcOrder) {
                if (target.size() != 4) return NOT_SUPPORT;
                target = {target[0], target[3], target[1], target[2]};
            }
        }
        if (target.size() > static_cast<size_t>(kMaxDims)) return COMPUTE_SIZE_ERROR;
        if (packed && mNhwcOrder && (input->dimensions() != 4 || target.size() != 4)) return NOT_SUPPORT;
        auto dims = resolve(target, input, literalZeros);
        if (!dims) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], *dims, input->getType(), TensorUtils::originLayout(input));
    }

    size_t scratchBytes(const TensorList& inputs, const TensorList&) const override {
        if (TensorUtils::layout(inputs[0]) != Layout::NC4HW4) return 0;
        return TensorUtils::elementCount(inputs[0]) * inputs[0]->getType().bytes();
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace& ws) const override {
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        if (TensorUtils::layout(input) != Layout::NC4HW4) {
            std::memcpy(output->host<void>(), input->host<void>(), *TensorUtils::byteSize(output));
            return NO_ERROR;
        }
        // Unpack into scratch in the element order the reshape follows, then pack that
        // same sequence of elements with the output's extents.
        Layout order = mNhwcOrder ? Layout::NHWC : Layout::NCHW;
        Tensor flatIn(0), flatOut(0);
        TensorUtils::setShape(&flatIn, inOrder(input->shape(), order), input->getType(), order);
        TensorUtils::setShape(&flatOut, inOrder(output->shape(), order), output->getType(), order);
        TensorUtils::setHost(&flatIn, ws.scratch);
        TensorUtils::setHost(&flatOut, ws.scratch);
        repack(input, &flatIn);
        repack(&flatOut, output);
        return NO_ERROR;
    }

private:
    std::optional<std::vector<int>> resolve(const std::vector<int>& target, const Tensor* input, bool literalZeros) const {
        const int64_t inputCount = static_cast<int64_t>(TensorUtils::elementCount(input));
        std::vector<int64_t> dims(target.size());
        int inferred = -1;
        int64_t known = 1;
        for (size_t i = 0; i < target.size(); ++i) {
            int d = target[i];
            if (d == -1) {
                // Like MNN, with several -1 only the last is inferred; the others become 1.
                inferred = static_cast<int>(i);
                dims[i] = 1;
            } else if (d == 0 && !literalZeros) {
                if (static_cast<int>(i) >= input->dimensions()) return std::nullopt;
                dims[i] = input->length(static_cast<int>(i));
            } else if (d < 0) {
                return std::nullopt;
            } else {
                dims[i] = d;
            }
            if (__builtin_mul_overflow(known, dims[i], &known)) return std::nullopt;
        }
        if (inferred >= 0) {
            dims[inferred] = known ? inputCount / known : 0;
            known *= dims[inferred];
        }
        if (known != inputCount) return std::nullopt;
        return toExtents(dims);
    }

    static std::vector<int> inOrder(const std::vector<int>& dims, Layout order) {
        return order == Layout::NHWC ? channelsLast(dims) : dims;
    }
    static void repack(const Tensor* from, Tensor* to) {
        if (from->dimensions() > 1 && to->dimensions() > 1) {
            convertLayout(from, to);
        } else if (size_t bytes = *TensorUtils::byteSize(to)) {  // an empty tensor may have no memory
            std::memcpy(to->host<void>(), from->host<void>(), bytes);
        }
    }

    std::vector<int> mDims;
    bool mShapeFromInput;
    bool mNhwcOrder;
};

// Flatten as MNN's converter writes it: with endAxis 0, ONNX's [outer, inner] split at
// `axis`; otherwise axes axis..endAxis merged into one.
class FlattenKernel : public ViewKernel {
public:
    FlattenKernel(int axis, int endAxis) : mAxis(axis), mEndAxis(endAxis) {}
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0]->shape();
        const int rank = static_cast<int>(in.size());
        int axis = mAxis < 0 ? mAxis + rank : mAxis;
        int endAxis = mEndAxis < 0 ? mEndAxis + rank : mEndAxis;
        auto product = [&](int from, int to) {
            int64_t p = 1;
            for (int i = from; i < to; ++i) p *= in[i];
            return p;
        };
        std::vector<int64_t> dims;
        if (endAxis == 0) {
            if (axis < 0 || axis > rank) return COMPUTE_SIZE_ERROR;
            dims = {product(0, axis), product(axis, rank)};
        } else {
            if (axis < 0 || axis > endAxis || endAxis >= rank) return COMPUTE_SIZE_ERROR;
            dims.assign(in.begin(), in.begin() + axis);
            dims.push_back(product(axis, endAxis + 1));
            dims.insert(dims.end(), in.begin() + endAxis + 1, in.end());
        }
        auto extents = toExtents(dims);
        return extents ? setView(outputs[0], inputs[0], *extents) : COMPUTE_SIZE_ERROR;
    }

private:
    int mAxis, mEndAxis;
};

// Squeeze: removes the listed unit axes, or every unit axis when none is listed.
class SqueezeKernel : public ViewKernel {
public:
    SqueezeKernel(const fb::SqueezeParam* param, bool axesFromInput)
        : mParamAxes(param ? param->squeezeDims() : nullptr), mAxesFromInput(axesFromInput) {}
    std::vector<int> shapeInputs() const override { return mAxesFromInput ? std::vector<int>{1} : std::vector<int>{}; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto axes = listedAxes(mParamAxes, inputs);
        if (!axes) return COMPUTE_SIZE_ERROR;
        auto in = inputs[0]->shape();
        const int rank = static_cast<int>(in.size());
        std::vector<bool> removed(rank, axes->empty());
        for (int axis : *axes) {
            if (!normalizeAxis(axis, rank) || in[axis] != 1) return COMPUTE_SIZE_ERROR;
            removed[axis] = true;
        }
        std::vector<int> dims;
        for (int i = 0; i < rank; ++i)
            if (!removed[i] || in[i] != 1) dims.push_back(in[i]);
        return setView(outputs[0], inputs[0], dims);
    }

private:
    const flatbuffers::Vector<int32_t>* mParamAxes;
    bool mAxesFromInput;
};

// Inserts unit axes at `positions`, which index the output (negative from its end).
ErrorCode insertUnitAxes(const Tensor* input, std::vector<int> positions, Tensor* output) {
    auto in = input->shape();
    const int rank = static_cast<int>(in.size() + positions.size());
    std::vector<bool> unit(rank, false);
    for (int axis : positions) {
        if (!normalizeAxis(axis, rank) || unit[axis]) return COMPUTE_SIZE_ERROR;
        unit[axis] = true;
    }
    std::vector<int> dims;
    auto next = in.begin();
    for (int i = 0; i < rank; ++i) dims.push_back(unit[i] ? 1 : *next++);
    return setOutput(output, dims, input->getType(), TensorUtils::originLayout(input));
}

class UnsqueezeKernel : public ViewKernel {
public:
    UnsqueezeKernel(const fb::SqueezeParam* param, bool axesFromInput)
        : mParamAxes(param ? param->squeezeDims() : nullptr), mAxesFromInput(axesFromInput) {}
    std::vector<int> shapeInputs() const override { return mAxesFromInput ? std::vector<int>{1} : std::vector<int>{}; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto axes = listedAxes(mParamAxes, inputs);
        if (!axes) return COMPUTE_SIZE_ERROR;
        return insertUnitAxes(inputs[0], *axes, outputs[0]);
    }

private:
    const flatbuffers::Vector<int32_t>* mParamAxes;
    bool mAxesFromInput;
};

// ExpandDims: one unit axis at `axis` (from the second input when there is one), which
// counts from the end of the output when negative.
class ExpandDimsKernel : public ViewKernel {
public:
    ExpandDimsKernel(int axis, bool axisFromInput) : mAxis(axis), mAxisFromInput(axisFromInput) {}
    std::vector<int> shapeInputs() const override { return mAxisFromInput ? std::vector<int>{1} : std::vector<int>{}; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        int axis = mAxis;
        if (mAxisFromInput) {
            auto values = intValues(inputs[1]);
            if (!values || values->empty()) return COMPUTE_SIZE_ERROR;
            axis = (*values)[0];
        }
        return insertUnitAxes(inputs[0], {axis}, outputs[0]);
    }

private:
    int mAxis;
    bool mAxisFromInput;
};

size_t inputCount(const fb::Op& op) { return op.inputIndexes() ? op.inputIndexes()->size() : 0; }

}  // namespace

std::unique_ptr<OpKernel> makeShape(const fb::Op& op, std::string& error) { return makeReporter<ShapeKernel>(op, error); }
std::unique_ptr<OpKernel> makeRank(const fb::Op& op, std::string& error) { return makeReporter<RankKernel>(op, error); }
std::unique_ptr<OpKernel> makeSize(const fb::Op& op, std::string& error) { return makeReporter<SizeKernel>(op, error); }

std::unique_ptr<OpKernel> makeReshape(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 2, 1, error)) return nullptr;
    auto param = op.main_as_Reshape();
    bool shapeFromInput = inputCount(op) == 2;
    if (!shapeFromInput && !(param && param->dims())) {
        error = "missing target shape";
        return nullptr;
    }
    std::vector<int> dims;
    if (!shapeFromInput) dims.assign(param->dims()->begin(), param->dims()->end());
    // Without parameters MNN reorders as NHWC; the parameter's own default is NCHW.
    bool nhwcOrder = param ? param->dimType() == fb::MNN_DATA_FORMAT_NHWC : true;
    return std::make_unique<ReshapeKernel>(std::move(dims), shapeFromInput, nhwcOrder);
}

std::unique_ptr<OpKernel> makeFlatten(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error) || !paramAs<fb::Flatten>(op, error)) return nullptr;
    auto param = op.main_as_Flatten();
    return std::make_unique<FlattenKernel>(param->axis(), param->endAxis());
}

std::unique_ptr<OpKernel> makeSqueeze(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 2, 1, error)) return nullptr;
    auto param = op.main_as_SqueezeParam();
    bool fromInput = inputCount(op) == 2 && !(param && param->squeezeDims());
    return std::make_unique<SqueezeKernel>(param, fromInput);
}

std::unique_ptr<OpKernel> makeUnsqueeze(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 2, 1, error)) return nullptr;
    auto param = op.main_as_SqueezeParam();
    bool fromInput = inputCount(op) == 2 && !(param && param->squeezeDims());
    return std::make_unique<UnsqueezeKernel>(param, fromInput);
}

std::unique_ptr<OpKernel> makeExpandDims(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 2, 1, error)) return nullptr;
    bool fromInput = inputCount(op) == 2;
    auto param = op.main_as_ExpandDims();
    if (!fromInput && !param) {
        error = "missing axis";
        return nullptr;
    }
    return std::make_unique<ExpandDimsKernel>(param ? param->axis() : 0, fromInput);
}

}  // namespace MNN
