// Ops over two or more inputs: BinaryOp and Select (broadcasting), Eltwise (equal shapes).
#include <cstring>

#include "ops/broadcast.hpp"
#include "ops/elementwise_loops.hpp"
#include "ops/elementwise_math.hpp"
#include "ops/op.hpp"

namespace MNN {

using namespace elementwise;
using broadcast::BroadcastKernel;

namespace {

// The row kind for a plan's last dimension; folds a Quad pattern (one input repeating four
// values along the second-last dimension, the other contiguous over both) into one row.
template <int N>
Row rowOf(broadcast::Plan<N>& plan, int a, int b) {
    // Must run before the caller takes plan.rowLength() or plan.forEachRow(), because a fold
    // changes the plan's rank, dims and strides.
    int r = plan.rank;
    if (r >= 2 && plan.dims[r - 1] == 4) {
        // True when input k re-reads the same four values at each step of the second-last
        // dimension (strides 0, 1) while the other input runs on without gaps (strides 4, 1).
        auto quad = [&](int k, int other) {
            return plan.strides[k][r - 1] == 1 && plan.strides[k][r - 2] == 0 && plan.strides[other][r - 1] == 1 &&
                   plan.strides[other][r - 2] == 4;
        };
        // At most one of these can hold, since each needs a second-last stride of 4 on the input
        // where the other needs 0.
        bool aQuad = quad(a, b), bQuad = quad(b, a);
        if (aQuad || bQuad) {
            // Dims [..., 10, 4] become [..., 40], so one call covers 40 elements instead of ten
            // calls covering 4. The repeating input also ends up with stride 1 although it has
            // only four values per row; the returned row kind is what tells the loop to reuse
            // them.
            plan.dims[r - 2] *= 4;
            for (auto& s : plan.strides) s[r - 2] = s[r - 1];
            --plan.rank;
            return aQuad ? Row::AQuad : Row::BQuad;
        }
    }
    // A row stride of 0 means a single value of that input serves the whole row.
    bool aAlong = plan.rowStride(a) != 0, bAlong = plan.rowStride(b) != 0;
    if (aAlong && bAlong) return Row::Both;
    if (bAlong) return Row::AScalar;
    return aAlong ? Row::BScalar : Row::BothScalar;
}

// Computes a two-input operation row by row. The plan turns broadcasting into rows, rowOf() names
// how each input moves along a row, and one function chosen by element type handles each row.
class BinaryKernel : public BroadcastKernel {
public:
    BinaryKernel(BinaryFns fns, bool relu) : mFns(fns), mRelu(relu) {}

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto type = inputs[0]->getType();
        if (inputs[1]->getType() != type) return COMPUTE_SIZE_ERROR;
        // Types other than float and int32 are refused here, as are types the operation has no
        // function for. compute() calls the function without a null check, so it depends on this
        // test.
        if (!functionFor(type)) return NOT_SUPPORT;
        auto dims = broadcast::outputDims(inputs);
        if (!dims) return COMPUTE_SIZE_ERROR;
        // Comparisons yield int32 whatever the input type; other operations keep the type of their
        // inputs.
        auto outType = mFns.comparison ? halide_type_of<int32_t>() : type;
        return setOutput(outputs[0], *dims, outType, TensorUtils::originLayout(broadcast::widest(inputs)));
    }

protected:
    void compute(const TensorList& inputs, Tensor* output) const override {
        // An empty output has no rows to compute, so no plan is built.
        if (TensorUtils::elementCount(output) == 0) return;
        auto fn = functionFor(inputs[0]->getType());
        auto plan = broadcast::planFor<2>({inputs[0], inputs[1]}, output);
        Row row = rowOf(plan, 0, 1);
        // Float, int32 and comparison results are all 4 bytes wide, so uint32_t pointers give the
        // right element offsets for each of them.
        auto a = inputs[0]->host<uint32_t>(), b = inputs[1]->host<uint32_t>();
        auto out = output->host<uint32_t>();
        // Read after rowOf(), which may have made the rows four times longer.
        size_t length = plan.rowLength();
        plan.forEachRow([&](size_t o, const size_t* in) { fn(a + in[0], b + in[1], out + o, length, row); });
        clearPackedPadding(output);
    }

private:
    // The bool serves as an index: entry 0 is the plain function, entry 1 the one used when mRelu
    // is set.
    BinaryFn functionFor(halide_type_t type) const {
        if (type == halide_type_of<float>()) return mFns.onFloat[mRelu];
        if (type == halide_type_of<int32_t>()) return mFns.onInt[mRelu];
        return nullptr;
    }

    BinaryFns mFns;
    bool mRelu;
};

// Select(cond, a, b): cond read as 32-bit integers (a float -0.0 counts as true, as in MNN).
class SelectKernel : public BroadcastKernel {
public:
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto type = inputs[1]->getType();
        // The condition may be of any 4-byte type, but a and b must match exactly because their
        // elements are copied without conversion.
        if (inputs[0]->getType().bytes() != 4 || inputs[2]->getType() != type) return NOT_SUPPORT;
        auto dims = broadcast::outputDims(inputs);
        if (!dims) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], *dims, type, TensorUtils::originLayout(inputs[1]));
    }

protected:
    void compute(const TensorList& inputs, Tensor* output) const override {
        if (TensorUtils::elementCount(output) == 0) return;
        // Selection only copies elements, so the width alone picks the instantiation; float and
        // int32 share the uint32_t one.
        switch (output->getType().bytes()) {
            case 1: select<uint8_t>(inputs, output); break;
            case 2: select<uint16_t>(inputs, output); break;
            case 4: select<uint32_t>(inputs, output); break;
            case 8: select<uint64_t>(inputs, output); break;
            default: break;
        }
        clearPackedPadding(output);
    }

private:
    template <typename T>
    static void select(const TensorList& inputs, Tensor* output) {
        auto plan = broadcast::planFor<3>({inputs[0], inputs[1], inputs[2]}, output);
        auto cond = inputs[0]->host<int32_t>();
        auto a = inputs[1]->host<T>(), b = inputs[2]->host<T>();
        auto out = output->host<T>();
        // Strides are multiplied into the index, so a broadcast input with stride 0 stays on its
        // first element. With sc = 0 and sa = sb = 1, c[0] decides for the whole row while x and y
        // advance.
        size_t length = plan.rowLength(), sc = plan.rowStride(0), sa = plan.rowStride(1), sb = plan.rowStride(2);
        plan.forEachRow([&](size_t o, const size_t* in) {
            auto c = cond + in[0];
            auto x = a + in[1], y = b + in[2];
            for (size_t i = 0; i < length; ++i) out[o + i] = c[i * sc] ? x[i * sa] : y[i * sb];
        });
    }
};

// Eltwise over inputs of equal extents: a flat pass per input. SUM with one coefficient per
// input is a weighted sum; other coefficients MNN only accepts as [1, 0], meaning input 0.
class EltwiseKernel : public OpKernel {
public:
    // Fold chains mFold over the inputs, WeightedSum uses mCoeff, and FirstInput copies input 0
    // and ignores the rest.
    enum class Mode { Fold, WeightedSum, FirstInput };

    EltwiseKernel(BinaryFn fold, Mode mode, std::vector<float> coeff)
        : mFold(fold), mMode(mode), mCoeff(std::move(coeff)) {}

    InputLayout inputLayout(const TensorList&) const override { return InputLayout::Elementwise; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        for (auto t : inputs) {
            if (t->getType() != halide_type_of<float>()) return NOT_SUPPORT;
            // Comparing each input with input 0 makes all shapes equal, which lets run() use one
            // count and one index throughout.
            if (!TensorUtils::sameShape(t, inputs[0])) return COMPUTE_SIZE_ERROR;
        }
        return setOutputLike(outputs[0], inputs[0]);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto out = outputs[0]->host<float>();
        size_t n = storedCount(outputs[0]);
        switch (mMode) {
            case Mode::FirstInput: std::memcpy(out, inputs[0]->host<float>(), n * sizeof(float)); break;
            case Mode::Fold:
                mFold(inputs[0]->host<float>(), inputs[1]->host<float>(), out, n, Row::Both);
                // Folds left to right with out as both first operand and destination, so mFold has
                // to accept that overlap. For SUB, inputs 10, 3, 2 give 7 and then 5.
                for (size_t k = 2; k < inputs.size(); ++k) mFold(out, inputs[k]->host<float>(), out, n, Row::Both);
                break;
            case Mode::WeightedSum: {
                auto x = inputs[0]->host<float>();
                float c = mCoeff[0];
                // The first pass assigns, so the old contents of out don't matter; later passes
                // add to it. Coefficients 0.5 and 2 on values 4 and 3 give 2, then 8.
                for (size_t i = 0; i < n; ++i) out[i] = c * x[i];
                for (size_t k = 1; k < inputs.size(); ++k) {
                    x = inputs[k]->host<float>();
                    c = mCoeff[k];
                    for (size_t i = 0; i < n; ++i) out[i] += c * x[i];
                }
                break;
            }
        }
        clearPackedPadding(outputs[0]);
        return NO_ERROR;
    }

private:
    BinaryFn mFold;
    Mode mMode;
    std::vector<float> mCoeff;
};

}  // namespace

std::unique_ptr<OpKernel> makeBinaryOp(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::BinaryOp>(op, error);
    if (!hasArity(op, 2, 2, 1, error) || !param) return nullptr;
    BinaryFns fns;
    // Looking the functions up at creation makes an unknown operation fail here with a message,
    // not at run time.
    if (!loops().binary(param->opType(), fns)) {
        error = "unsupported binary operation " + std::to_string(param->opType());
        return nullptr;
    }
    return std::make_unique<BinaryKernel>(fns, param->activationType() == 1);
}

std::unique_ptr<OpKernel> makeSelect(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 3, 3, 1, error)) return nullptr;
    return std::make_unique<SelectKernel>();
}

std::unique_ptr<OpKernel> makeEltwise(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::Eltwise>(op, error);
    // At least two inputs are required, since the fold reads inputs 0 and 1 unconditionally; there
    // is no practical upper limit.
    if (!hasArity(op, 2, INT32_MAX, 1, error) || !param) return nullptr;
    // The binary operation each type folds with, as in MNN.
    int fold;
    switch (param->type()) {
        case fb::EltwiseType_PROD: fold = fb::BinaryOpOperation_MUL; break;
        case fb::EltwiseType_SUM: fold = fb::BinaryOpOperation_ADD; break;
        case fb::EltwiseType_MAXIMUM: fold = fb::BinaryOpOperation_MAXIMUM; break;
        case fb::EltwiseType_SUB: fold = fb::BinaryOpOperation_SUB; break;
        default: error = "unknown eltwise type"; return nullptr;
    }
    BinaryFns fns;
    loops().binary(fold, fns);
    std::vector<float> coeff;
    if (auto c = param->coeff()) coeff.assign(c->begin(), c->end());
    // Absent coefficients leave the vector empty; a lone coefficient is likewise not applied.
    if (coeff.size() < 2) return std::make_unique<EltwiseKernel>(fns.onFloat[0], EltwiseKernel::Mode::Fold, coeff);
    // Tested before the SUM check, so [1, 0] copies input 0 for every accepted type. For SUM this
    // also differs from weighting, where 0 times an infinity or NaN would put NaN in the result.
    if (coeff.size() == 2 && coeff[0] == 1.f && coeff[1] == 0.f)
        return std::make_unique<EltwiseKernel>(fns.onFloat[0], EltwiseKernel::Mode::FirstInput, coeff);
    // WeightedSum indexes mCoeff by input number, so the counts must agree: three inputs with
    // coefficients [1, 2] are refused.
    if (param->type() != fb::EltwiseType_SUM || coeff.size() != op.inputIndexes()->size()) {
        error = "eltwise coefficients need SUM and one per input";
        return nullptr;
    }
    return std::make_unique<EltwiseKernel>(fns.onFloat[0], EltwiseKernel::Mode::WeightedSum, coeff);
}

}  // namespace MNN
