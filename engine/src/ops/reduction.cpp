// Reductions over axes (Reduction) and index selections along one axis (ArgMax, ArgMin,
// TopKV2), for float32 and int32 tensors.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

#include "ops/data_movement.hpp"

namespace MNN {

namespace {

// A model may omit the vector altogether, which counts as no inputs.
size_t inputCount(const fb::Op& op) { return op.inputIndexes() ? op.inputIndexes()->size() : 0; }

bool isFloatOrInt(halide_type_t type) { return type == halide_type_of<float>() || type == halide_type_of<int32_t>(); }

// An axis seen as the middle of [outside, extent, inside].
struct AxisSplit {
    int64_t outside = 1, extent = 1, inside = 1;
};
// The axis must already be normalized. For shape [2, 3, 4] and axis 1 the split is 2, 3, 4, and
// element (o, j, k) lies at (o * 3 + j) * 4 + k.
AxisSplit splitAt(const Tensor* t, int axis) {
    AxisSplit s;
    for (int i = 0; i < axis; ++i) s.outside *= t->length(i);
    s.extent = t->length(axis);
    for (int i = axis + 1; i < t->dimensions(); ++i) s.inside *= t->length(i);
    return s;
}

// ---- Reduction ----

// Runs of adjacent reduced axes, reduced one after another from the lowest as MNN does
// (which fixes the rounding of an int32 MEAN over separate runs): `size` elements `stride`
// apart for each run.
struct ReducedRun {
    int64_t size, stride;
};

// Computes one output element by recursion over the runs. The last run is the outermost loop and
// run 0 the innermost, so the lowest axes are folded and finished first. For an int32 MEAN over
// two runs of 2, the inner pairs (1, 2) and (2, 3) give 1 and 2, and the outer mean is 1, where a
// single division of 8 by 4 would give 2.
template <typename T>
class Reducer {
public:
    Reducer(fb::ReductionType op, const T* data, std::vector<ReducedRun> runs)
        : mOp(op), mData(data), mRuns(std::move(runs)) {}

    // `base` is the offset of the output element's first input element. A scalar input has no
    // runs, so the recursion ends at once and returns its element, transformed for ASUM and SUMSQ.
    T at(int64_t base) const { return reduce(static_cast<int>(mRuns.size()) - 1, base); }

private:
    T reduce(int level, int64_t base) const {
        if (level < 0) return element(mData[base]);
        const auto run = mRuns[level];
        // Like MNN, MAXIMUM and MINIMUM start from the first value (so a leading NaN stays).
        bool fromFirst = mOp == fb::ReductionType_MAXIMUM || mOp == fb::ReductionType_MINIMUM;
        // Reading a first value needs run.size to be at least 1. compute ensures this by handling
        // empty inputs before it builds a Reducer.
        T acc = fromFirst ? reduce(level - 1, base) : initial();
        for (int64_t a = fromFirst ? 1 : 0; a < run.size; ++a) acc = combine(acc, reduce(level - 1, base + a * run.stride));
        return finish(acc, run);
    }
    // The first level sees the elements themselves; ASUM and SUMSQ transform them there.
    T element(T v) const {
        // Doing this only at the bottom of the recursion keeps outer runs from transforming
        // partial results again: SUMSQ over (1, 2) and (3, 4) adds 5 and 25 to get 30 and does not
        // square those sums.
        if (mOp == fb::ReductionType_ASUM) return v < 0 ? wrapNeg(v) : v;
        if (mOp == fb::ReductionType_SUMSQ) return wrapMul(v, v);
        return v;
    }
    // The neutral value for combine: 1 for products and ALL, 0 for sums and ANY. MAXIMUM and
    // MINIMUM do not use it.
    T initial() const { return T(mOp == fb::ReductionType_PROD || mOp == fb::ReductionType_ALL ? 1 : 0); }

    T combine(T acc, T v) const {
        switch (mOp) {
            // std::max and std::min return their first argument when the comparison is false, so
            // the order (acc, v) matters: a NaN in acc stays and a later NaN in v is passed over.
            case fb::ReductionType_MAXIMUM: return std::max(acc, v);
            case fb::ReductionType_MINIMUM: return std::min(acc, v);
            case fb::ReductionType_PROD: return wrapMul(acc, v);
            case fb::ReductionType_ANY: return (acc != T(0) || v > T(0)) ? T(1) : T(0);
            case fb::ReductionType_ALL: return (acc != T(0) && v != T(0)) ? T(1) : T(0);
            // SUM, MEAN, ASUM and SUMSQ all add up here; what sets them apart happens in element
            // and finish.
            default: return wrapAdd(acc, v);
        }
    }
    T finish(T acc, const ReducedRun& run) const {
        // Called once per run, so a MEAN over several runs divides at each level by that run's
        // size alone.
        if (mOp != fb::ReductionType_MEAN) return acc;
        // The two float forms can differ in the last bit. The stride is that of the run's last
        // axis: reducing axis 1 of [2, 3, 8] has stride 8 and multiplies, while reducing axis 2
        // has stride 1 and divides.
        if constexpr (std::is_floating_point_v<T>) {
            // MNN scales by the reciprocal when the rows are a multiple of four wide.
            if (run.stride % 4 == 0) return acc * (1.0f / static_cast<float>(run.size));
            return acc / static_cast<float>(run.size);
        } else {
            // Integer division truncates towards zero, so a sum of -3 over 2 elements gives -1.
            return static_cast<T>(acc / run.size);
        }
    }
    // int32 arithmetic wraps, as MNN's does in practice.
    static T wrapAdd(T a, T b) {
        // Signed overflow is undefined behaviour in C++, so the integer branch adds as uint32_t,
        // where wrapping is defined, and converts back.
        if constexpr (std::is_floating_point_v<T>) return a + b;
        else return static_cast<T>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    }
    static T wrapMul(T a, T b) {
        if constexpr (std::is_floating_point_v<T>) return a * b;
        else return static_cast<T>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
    }
    static T wrapNeg(T v) {  // INT32_MIN stays itself
        if constexpr (std::is_floating_point_v<T>) return -v;
        else return static_cast<T>(0u - static_cast<uint32_t>(v));
    }

    fb::ReductionType mOp;
    // Borrowed from the input tensor, so a Reducer must not outlive the tensor's host memory.
    const T* mData;
    std::vector<ReducedRun> mRuns;
};

// Reduction over the axes in the parameters, else in input 1; no axes means all of them.
// An empty input gives zeros (ones for PROD), as in MNN.
class ReductionKernel : public OpKernel {
public:
    ReductionKernel(fb::ReductionType op, std::vector<int> axes, bool keepDims, bool axesFromInput)
        : mOp(op), mAxes(std::move(axes)), mKeepDims(keepDims), mAxesFromInput(axesFromInput) {}
    // inferShape needs the values of input 1, not just its shape, whenever the axes come from
    // there.
    std::vector<int> shapeInputs() const override { return mAxesFromInput ? std::vector<int>{1} : std::vector<int>{}; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        if (!isFloatOrInt(inputs[0]->getType())) return NOT_SUPPORT;
        auto reduced = reducedAxes(inputs);
        if (!reduced) return COMPUTE_SIZE_ERROR;
        std::vector<int> dims;
        for (int i = 0; i < inputs[0]->dimensions(); ++i) {
            // Reducing axis 1 of [2, 3, 4] gives [2, 4], or [2, 1, 4] with mKeepDims. The element
            // order is the same either way, so compute does not need to know which was chosen.
            if (!(*reduced)[i]) dims.push_back(inputs[0]->length(i));
            else if (mKeepDims) dims.push_back(1);
        }
        return setOutput(outputs[0], dims, inputs[0]->getType(), TensorUtils::originLayout(inputs[0]));
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        // Worked out again because the kernel keeps no result from inferShape; both calls go
        // through the same function and so agree on the axes.
        auto reduced = reducedAxes(inputs);
        if (!reduced) return INVALID_VALUE;
        if (inputs[0]->getType() == halide_type_of<float>()) compute<float>(inputs[0], *reduced, outputs[0]);
        else compute<int32_t>(inputs[0], *reduced, outputs[0]);
        return NO_ERROR;
    }

private:
    // Returns one flag per input dimension, or nullopt when the axes cannot be read or one is out
    // of range. Axes from the parameters take precedence over input 1.
    std::optional<std::vector<bool>> reducedAxes(const TensorList& inputs) const {
        const int rank = inputs[0]->dimensions();
        std::vector<int> axes = mAxes;
        if (axes.empty() && mAxesFromInput) {
            auto values = intValues(inputs[1]);
            if (!values) return std::nullopt;
            axes = *values;
        }
        // Evaluated after input 1 has been read, so an empty axes tensor also means all axes.
        std::vector<bool> reduced(rank, axes.empty());
        for (int axis : axes) {
            if (!normalizeAxis(axis, rank)) return std::nullopt;
            // Flags make repeated axes harmless and put the axes in ascending order, which the run
            // building in compute relies on.
            reduced[axis] = true;
        }
        return reduced;
    }

    template <typename T>
    void compute(const Tensor* input, const std::vector<bool>& reduced, Tensor* output) const {
        auto out = output->host<T>();
        const size_t outCount = TensorUtils::elementCount(output);
        // The output can have elements even though the input has none: [0, 3] reduced over axis 0
        // gives three. Leaving here also keeps MAXIMUM and MINIMUM from reading a first element
        // that does not exist.
        if (TensorUtils::elementCount(input) == 0) {
            std::fill(out, out + outCount, T(mOp == fb::ReductionType_PROD ? 1 : 0));
            return;
        }
        auto strides = rowMajorStrides(input->shape());
        std::vector<ReducedRun> runs;
        std::vector<int> keptExtents;
        std::vector<int64_t> keptStrides;
        for (int i = 0; i < input->dimensions(); ++i) {
            if (!reduced[i]) {
                keptExtents.push_back(input->length(i));
                keptStrides.push_back(strides[i]);
            } else if (i > 0 && reduced[i - 1] && !runs.empty()) {
                // Adjacent axes lie back to back in row-major order, so they fold into one run
                // with the stride of the later axis. In [2, 3, 4, 5], axes 1 and 2 start as 3
                // elements 20 apart and become 12 elements 5 apart. Axes 0 and 2 stay two runs.
                runs.back() = {runs.back().size * input->length(i), strides[i]};
            } else {
                runs.push_back({input->length(i), strides[i]});
            }
        }
        Reducer<T> reducer(mOp, input->host<T>(), runs);
        // Walk the kept axes in order; the output holds them row-major.
        std::vector<int> index(keptExtents.size(), 0);
        int64_t base = 0;
        for (size_t o = 0; o < outCount; ++o) {
            out[o] = reducer.at(base);
            // Works like an odometer, keeping base equal to the sum of index times stride. With
            // [2, 3, 4] reduced over axis 1, the kept strides are 12 and 1: base goes 0 to 3, then
            // the last axis wraps back to 0 and the first adds 12. When no axis is kept the loop
            // does nothing and the single output uses base 0.
            for (size_t k = keptExtents.size(); k-- > 0;) {
                base += keptStrides[k];
                if (++index[k] < keptExtents[k]) break;
                base -= keptStrides[k] * keptExtents[k];
                index[k] = 0;
            }
        }
    }

    fb::ReductionType mOp;
    // As given in the parameters and not yet normalized, since the rank is known only once there
    // is an input.
    std::vector<int> mAxes;
    bool mKeepDims;
    bool mAxesFromInput;
};

// ---- ArgMax, ArgMin ----

// The index of the first largest (smallest) element along an axis, which the output lacks.
// Float inputs compare against -FLT_MAX (FLT_MAX) first, as MNN does, so NaNs never win.
// The input is taken as MNN holds it: Caffe's legacy ArgMax on NC4HW4 tensors (topK,
// outMaxVal) is refused.
class ArgKernel : public OpKernel {
public:
    ArgKernel(int axis, bool largest) : mAxis(axis), mLargest(largest) {}
    InputLayout inputLayout(const TensorList&) const override { return InputLayout::AsIs; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        const Tensor* input = inputs[0];
        // select steps through memory by plain products of the lengths, which does not match the
        // packed channel groups of NC4HW4.
        if (TensorUtils::layout(input) == Layout::NC4HW4 || !isFloatOrInt(input->getType())) return NOT_SUPPORT;
        int axis = mAxis;
        if (!normalizeAxis(axis, input->dimensions())) return COMPUTE_SIZE_ERROR;
        auto dims = input->shape();
        dims.erase(dims.begin() + axis);
        return setOutput(outputs[0], dims, halide_type_of<int32_t>(), TensorUtils::originLayout(input));
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        int axis = mAxis;
        // inferShape returns an error for an axis that fails here, so the result is not tested
        // again.
        normalizeAxis(axis, inputs[0]->dimensions());
        if (inputs[0]->getType() == halide_type_of<float>()) {
            select<float>(inputs[0], axis, mLargest ? -FLT_MAX : FLT_MAX, outputs[0]);
        } else {
            select<int32_t>(inputs[0], axis, mLargest ? INT32_MIN : INT32_MAX, outputs[0]);
        }
        return NO_ERROR;
    }

private:
    template <typename T>
    void select(const Tensor* input, int axis, T start, Tensor* output) const {
        auto s = splitAt(input, axis);
        auto in = input->host<T>();
        auto out = output->host<int32_t>();
        // Visiting outside before inside writes the output in the row-major order of the shape
        // without the axis, so a running pointer is enough.
        for (int64_t o = 0; o < s.outside; ++o) {
            for (int64_t k = 0; k < s.inside; ++k) {
                const T* row = in + o * s.extent * s.inside + k;
                T best = start;
                // Stays 0 if nothing beats the start value, for example when every float is NaN
                // or, for the largest, negative infinity. An int32 row filled with INT32_MIN also
                // gives 0, which is its first maximum.
                int32_t index = 0;
                for (int64_t j = 0; j < s.extent; ++j) {
                    T v = row[j * s.inside];
                    // The strict comparison keeps the first of equal values: 3, 7, 7 gives index
                    // 1.
                    if (mLargest ? v > best : v < best) {
                        best = v;
                        index = static_cast<int32_t>(j);
                    }
                }
                *out++ = index;
            }
        }
    }

    int mAxis;
    bool mLargest;
};

// ---- TopKV2 ----

// The k largest (or smallest) elements along an axis (input 2, else the last) and their
// int32 indices. Ties come out in the order std::partial_sort leaves them, as in MNN, and
// k = 1 of the largest takes the first maximum.
class TopKKernel : public OpKernel {
public:
    TopKKernel(bool largest, bool axisFromInput) : mLargest(largest), mAxisFromInput(axisFromInput) {}
    // paramsOf reads k from input 1 and, when present, the axis from input 2, and inferShape
    // already depends on both.
    std::vector<int> shapeInputs() const override { return mAxisFromInput ? std::vector<int>{1, 2} : std::vector<int>{1}; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        if (!isFloatOrInt(inputs[0]->getType())) return NOT_SUPPORT;
        auto params = paramsOf(inputs);
        if (!params) return COMPUTE_SIZE_ERROR;
        auto dims = inputs[0]->shape();
        // Both outputs take the input's shape with the axis cut to k: [2, 5, 3] with axis 1 and k
        // = 2 becomes [2, 2, 3].
        dims[params->axis] = params->k;
        if (auto code = setOutput(outputs[0], dims, inputs[0]->getType(), TensorUtils::originLayout(inputs[0])); code != NO_ERROR)
            return code;
        return setOutput(outputs[1], dims, halide_type_of<int32_t>(), TensorUtils::originLayout(inputs[1]));
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto params = paramsOf(inputs);
        if (!params) return INVALID_VALUE;
        if (inputs[0]->getType() == halide_type_of<float>()) select<float>(inputs[0], *params, outputs);
        else select<int32_t>(inputs[0], *params, outputs);
        return NO_ERROR;
    }

private:
    struct Params {
        int k, axis;
    };
    // Shared by inferShape and run so that both apply the same limits. Only the first value of
    // each parameter tensor is used.
    std::optional<Params> paramsOf(const TensorList& inputs) const {
        const int rank = inputs[0]->dimensions();
        auto k = intValues(inputs[1]);
        if (!k || k->empty() || rank == 0) return std::nullopt;
        int axis = rank - 1;
        if (mAxisFromInput) {
            auto values = intValues(inputs[2]);
            if (!values || values->empty()) return std::nullopt;
            axis = (*values)[0];
        }
        // The axis has to be validated before length(axis) is asked for. Limiting k to the extent
        // keeps row.begin() + k inside the row in select; k = 0 is accepted and yields empty
        // outputs.
        if (!normalizeAxis(axis, rank) || (*k)[0] < 0 || (*k)[0] > inputs[0]->length(axis)) return std::nullopt;
        return Params{(*k)[0], axis};
    }

    template <typename T>
    void select(const Tensor* input, const Params& p, const TensorList& outputs) const {
        struct Entry {
            T value;
            int32_t index;
        };
        auto s = splitAt(input, p.axis);
        auto in = input->host<T>();
        auto values = outputs[0]->host<T>();
        auto indices = outputs[1]->host<int32_t>();
        // One buffer serves all rows. It is refilled completely before each selection, so the
        // reordering left by the previous row does not matter.
        std::vector<Entry> row(s.extent);
        for (int64_t o = 0; o < s.outside; ++o) {
            for (int64_t k = 0; k < s.inside; ++k) {
                const T* src = in + o * s.extent * s.inside + k;
                // Each value travels with its original position, because sorting would otherwise
                // lose the index.
                for (int64_t j = 0; j < s.extent; ++j) row[j] = {src[j * s.inside], static_cast<int32_t>(j)};
                if (p.k == 1 && mLargest) {
                    // The earlier limit on k guarantees that row[0] exists when k is 1. The strict
                    // comparison gives index 1 for 4, 9, 9.
                    for (int64_t j = 1; j < s.extent; ++j)
                        if (row[j].value > row[0].value) row[0] = row[j];
                } else if (mLargest) {
                    std::partial_sort(row.begin(), row.begin() + p.k, row.end(),
                                      [](const Entry& a, const Entry& b) { return a.value > b.value; });
                } else {
                    std::partial_sort(row.begin(), row.begin() + p.k, row.end(),
                                      [](const Entry& a, const Entry& b) { return a.value < b.value; });
                }
                // The outputs have k where the input has its extent. For [2, 5, 3] with k = 2, the
                // row at outside 1, inside 1 starts at 1 * 2 * 3 + 1 = 7, and its second element
                // goes to 10.
                const int64_t at = o * p.k * s.inside + k;
                for (int j = 0; j < p.k; ++j) {
                    values[at + j * s.inside] = row[j].value;
                    indices[at + j * s.inside] = row[j].index;
                }
            }
        }
    }

    bool mLargest;
    bool mAxisFromInput;
};

std::unique_ptr<OpKernel> makeArg(const fb::Op& op, bool largest, std::string& error) {
    // The parameter check must come first, because the next line dereferences the parameter
    // without testing it.
    if (!hasArity(op, 1, 1, 1, error) || !paramAs<fb::ArgMax>(op, error)) return nullptr;
    return std::make_unique<ArgKernel>(op.main_as_ArgMax()->axis(), largest);
}

}  // namespace

std::unique_ptr<OpKernel> makeArgMax(const fb::Op& op, std::string& error) { return makeArg(op, true, error); }
std::unique_ptr<OpKernel> makeArgMin(const fb::Op& op, std::string& error) { return makeArg(op, false, error); }

std::unique_ptr<OpKernel> makeTopKV2(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 2, 3, 2, error)) return nullptr;
    auto param = op.main_as_TopKV2();
    // The parameter table is optional here, and without it the largest elements are selected. A
    // third input, if there is one, holds the axis.
    return std::make_unique<TopKKernel>(param ? param->largest() : true, inputCount(op) == 3);
}

std::unique_ptr<OpKernel> makeReduction(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 2, 1, error) || !paramAs<fb::ReductionParam>(op, error)) return nullptr;
    auto param = op.main_as_ReductionParam();
    // An operation outside the enum would otherwise fall into the default branch of combine and
    // act as a sum.
    if (param->operation() < fb::ReductionType_MIN || param->operation() > fb::ReductionType_MAX) {
        error = "unknown reduction";
        return nullptr;
    }
    std::vector<int> axes;
    if (param->dim()) axes.assign(param->dim()->begin(), param->dim()->end());
    // std::move is only a cast here: make_unique takes references, so the vector is emptied inside
    // it, after axes.empty() has been evaluated. Calling the constructor directly would lose that
    // guarantee, since its by-value parameter could be filled first.
    return std::make_unique<ReductionKernel>(param->operation(), std::move(axes), param->keepDims(),
                                             axes.empty() && inputCount(op) == 2);
}

}  // namespace MNN
