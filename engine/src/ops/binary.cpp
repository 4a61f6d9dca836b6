// Ops over two or more inputs: BinaryOp and Select (broadcasting), Eltwise (equal shapes).
#include <cmath>
#include <functional>

#include "ops/broadcast.hpp"
#include "ops/elementwise_math.hpp"
#include "ops/op.hpp"

namespace MNN {

using namespace elementwise;
using broadcast::BroadcastKernel;

namespace {

// How a row's inputs are read: along the row, as one repeated value, or (Quad) as one
// repeated group of four — an NC4HW4 [N, C, 1, 1] against [N, C, H, W].
enum class Row { Both, AScalar, BScalar, BothScalar, AQuad, BQuad };

// Computes n outputs of one row. Quad rows have n a multiple of 4.
using BinaryFn = void (*)(const void* a, const void* b, void* out, size_t n, Row row);

inline float relu(float v) { return maxOf(v, 0.f); }
inline int32_t relu(int32_t v) { return v > 0 ? v : 0; }

template <typename T, typename R, typename Op, bool Relu>
void binaryRow(const void* aRaw, const void* bRaw, void* outRaw, size_t n, Row row) {
    auto a = static_cast<const T*>(aRaw);
    auto b = static_cast<const T*>(bRaw);
    auto out = static_cast<R*>(outRaw);
    auto f = [](T x, T y) {
        R v = Op()(x, y);
        return Relu ? relu(v) : v;
    };
    switch (row) {
        case Row::Both:
            for (size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
            break;
        case Row::AScalar: {
            T x = a[0];
            for (size_t i = 0; i < n; ++i) out[i] = f(x, b[i]);
            break;
        }
        case Row::BScalar: {
            T y = b[0];
            for (size_t i = 0; i < n; ++i) out[i] = f(a[i], y);
            break;
        }
        case Row::BothScalar: {
            R v = f(a[0], b[0]);
            for (size_t i = 0; i < n; ++i) out[i] = v;
            break;
        }
        case Row::AQuad: {
            T x[4] = {a[0], a[1], a[2], a[3]};
            for (size_t i = 0; i < n; i += 4)
                for (int j = 0; j < 4; ++j) out[i + j] = f(x[j], b[i + j]);
            break;
        }
        case Row::BQuad: {
            T y[4] = {b[0], b[1], b[2], b[3]};
            for (size_t i = 0; i < n; i += 4)
                for (int j = 0; j < 4; ++j) out[i + j] = f(a[i + j], y[j]);
            break;
        }
    }
}

// int32 arithmetic wraps, as MNN's does on the machines it runs on.
inline int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }

struct Add {
    float operator()(float a, float b) const { return a + b; }
    int32_t operator()(int32_t a, int32_t b) const { return wrap(uint32_t(a) + uint32_t(b)); }
};
struct Sub {
    float operator()(float a, float b) const { return a - b; }
    int32_t operator()(int32_t a, int32_t b) const { return wrap(uint32_t(a) - uint32_t(b)); }
};
struct Mul {
    float operator()(float a, float b) const { return a * b; }
    int32_t operator()(int32_t a, int32_t b) const { return wrap(uint32_t(a) * uint32_t(b)); }
};
struct Minimum {
    float operator()(float a, float b) const { return minOf(a, b); }
    int32_t operator()(int32_t a, int32_t b) const { return a < b ? a : b; }
};
struct Maximum {
    float operator()(float a, float b) const { return maxOf(a, b); }
    int32_t operator()(int32_t a, int32_t b) const { return a > b ? a : b; }
};
struct SquaredDifference {
    float operator()(float a, float b) const { return (a - b) * (a - b); }
    int32_t operator()(int32_t a, int32_t b) const {
        uint32_t d = uint32_t(a) - uint32_t(b);
        return wrap(d * d);
    }
};
// Integer division by zero gives 0, and INT32_MIN / -1 wraps (MNN's would trap on both).
struct RealDiv {
    float operator()(float a, float b) const { return a / b; }
    int32_t operator()(int32_t a, int32_t b) const {
        if (b == 0) return 0;
        return b == -1 ? wrap(0u - uint32_t(a)) : a / b;
    }
};
struct FloorDiv {
    float operator()(float a, float b) const { return static_cast<float>(std::floor(double(a) / b)); }
    int32_t operator()(int32_t a, int32_t b) const { return truncToInt32(std::floor(double(a) / b)); }
};
// MNN computes x - floor(x / y) * y; on int32 x / y truncates first, so the result is C's
// remainder (sign of x): FLOORMOD(-7, 3) is -1 there, 2 on floats.
struct FloorMod {
    float operator()(float a, float b) const { return a - std::floor(a / b) * b; }
    int32_t operator()(int32_t a, int32_t b) const { return b == 0 || b == -1 ? 0 : a % b; }
};
// MOD: fmod on floats (sign of x), the divisor's sign on int32 (Python's %).
struct Mod {
    float operator()(float a, float b) const { return std::fmod(a, b); }
    int32_t operator()(int32_t a, int32_t b) const {
        if (b == 0 || b == -1) return 0;
        int32_t r = a % b;
        return (r < 0 && b > 0) || (r > 0 && b < 0) ? r + b : r;
    }
};
struct Pow {
    float operator()(float a, float b) const { return std::pow(a, b); }
    int32_t operator()(int32_t a, int32_t b) const { return truncToInt32(std::pow(double(a), double(b))); }
};
struct Atan2 {
    float operator()(float a, float b) const { return std::atan2(a, b); }
};
// MNN 3.0.4's x86 build compares floats for LESS and EQUAL as int32 bit patterns (its SSE
// vector type does), so -1 < -2 holds and 0 == -0 does not; the other comparisons follow
// IEEE. Reproduced so that results match MNN on the same machine.
struct Less {
    int32_t operator()(float a, float b) const { return floatToBits(a) < floatToBits(b); }
    int32_t operator()(int32_t a, int32_t b) const { return a < b; }
};
struct LessEqual {
    template <typename T>
    int32_t operator()(T a, T b) const {
        return a <= b;
    }
};
struct Greater {
    template <typename T>
    int32_t operator()(T a, T b) const {
        return a > b;
    }
};
struct GreaterEqual {
    template <typename T>
    int32_t operator()(T a, T b) const {
        return a >= b;
    }
};
struct Equal {
    int32_t operator()(float a, float b) const { return floatToBits(a) == floatToBits(b); }
    int32_t operator()(int32_t a, int32_t b) const { return a == b; }
};
struct NotEqual {
    template <typename T>
    int32_t operator()(T a, T b) const {
        return a != b;
    }
};
struct LogicalOr {
    int32_t operator()(int32_t a, int32_t b) const { return a || b; }
};
// MNN's LOGICALXOR tests the bitwise xor: 2 xor 3 is true.
struct LogicalXor {
    int32_t operator()(int32_t a, int32_t b) const { return (a ^ b) != 0; }
};
struct BitwiseAnd {
    int32_t operator()(int32_t a, int32_t b) const { return a & b; }
};
struct BitwiseOr {
    int32_t operator()(int32_t a, int32_t b) const { return a | b; }
};
struct BitwiseXor {
    int32_t operator()(int32_t a, int32_t b) const { return a ^ b; }
};
// Shift counts are taken modulo 32, as x86 takes them.
struct LeftShift {
    int32_t operator()(int32_t a, int32_t b) const { return wrap(uint32_t(a) << (b & 31)); }
};
struct RightShift {
    int32_t operator()(int32_t a, int32_t b) const { return a >> (b & 31); }
};

// An operation's row functions, indexed [fused ReLU]; null for an element type MNN does
// not run it on.
struct BinaryFns {
    BinaryFn onFloat[2] = {};
    BinaryFn onInt[2] = {};
    bool comparison = false;
};

template <typename Op>
BinaryFns floatAndInt() {
    return {{binaryRow<float, float, Op, false>, binaryRow<float, float, Op, true>},
            {binaryRow<int32_t, int32_t, Op, false>, binaryRow<int32_t, int32_t, Op, true>}};
}
template <typename Op>
BinaryFns floatOnly() {
    return {{binaryRow<float, float, Op, false>, binaryRow<float, float, Op, true>}, {}};
}
template <typename Op>
BinaryFns intOnly() {
    return {{}, {binaryRow<int32_t, int32_t, Op, false>, binaryRow<int32_t, int32_t, Op, true>}};
}
template <typename Op>
BinaryFns comparison() {
    return {{binaryRow<float, int32_t, Op, false>, binaryRow<float, int32_t, Op, false>},
            {binaryRow<int32_t, int32_t, Op, false>, binaryRow<int32_t, int32_t, Op, false>},
            true};
}

// The operations MNN's CPU backend implements (DIV, MAX_TEMP and MIN_TEMP it does not).
std::optional<BinaryFns> binaryFunctions(int op) {
    using namespace fb;
    switch (op) {
        case BinaryOpOperation_ADD: return floatAndInt<Add>();
        case BinaryOpOperation_SUB: return floatAndInt<Sub>();
        case BinaryOpOperation_MUL: return floatAndInt<Mul>();
        case BinaryOpOperation_REALDIV: return floatAndInt<RealDiv>();
        case BinaryOpOperation_MINIMUM: return floatAndInt<Minimum>();
        case BinaryOpOperation_MAXIMUM: return floatAndInt<Maximum>();
        case BinaryOpOperation_POW: return floatAndInt<Pow>();
        case BinaryOpOperation_FLOORDIV: return floatAndInt<FloorDiv>();
        case BinaryOpOperation_FLOORMOD: return floatAndInt<FloorMod>();
        case BinaryOpOperation_MOD: return floatAndInt<Mod>();
        case BinaryOpOperation_SquaredDifference: return floatAndInt<SquaredDifference>();
        case BinaryOpOperation_ATAN2: return floatOnly<Atan2>();
        case BinaryOpOperation_GREATER: return comparison<Greater>();
        case BinaryOpOperation_GREATER_EQUAL: return comparison<GreaterEqual>();
        case BinaryOpOperation_LESS: return comparison<Less>();
        case BinaryOpOperation_LESS_EQUAL: return comparison<LessEqual>();
        case BinaryOpOperation_EQUAL: return comparison<Equal>();
        case BinaryOpOperation_NOTEQUAL: return comparison<NotEqual>();
        case BinaryOpOperation_LOGICALOR: return intOnly<LogicalOr>();
        case BinaryOpOperation_LOGICALXOR: return intOnly<LogicalXor>();
        case BinaryOpOperation_BITWISE_AND: return intOnly<BitwiseAnd>();
        case BinaryOpOperation_BITWISE_OR: return intOnly<BitwiseOr>();
        case BinaryOpOperation_BITWISE_XOR: return intOnly<BitwiseXor>();
        case BinaryOpOperation_LEFTSHIFT: return intOnly<LeftShift>();
        case BinaryOpOperation_RIGHTSHIFT: return intOnly<RightShift>();
        default: return std::nullopt;
    }
}

// The row kind for a plan's last dimension; folds a Quad pattern (one input repeating four
// values along the second-last dimension, the other contiguous over both) into one row.
template <int N>
Row rowOf(broadcast::Plan<N>& plan, int a, int b) {
    int r = plan.rank;
    if (r >= 2 && plan.dims[r - 1] == 4) {
        auto quad = [&](int k, int other) {
            return plan.strides[k][r - 1] == 1 && plan.strides[k][r - 2] == 0 && plan.strides[other][r - 1] == 1 &&
                   plan.strides[other][r - 2] == 4;
        };
        bool aQuad = quad(a, b), bQuad = quad(b, a);
        if (aQuad || bQuad) {
            plan.dims[r - 2] *= 4;
            for (auto& s : plan.strides) s[r - 2] = s[r - 1];
            --plan.rank;
            return aQuad ? Row::AQuad : Row::BQuad;
        }
    }
    bool aAlong = plan.rowStride(a) != 0, bAlong = plan.rowStride(b) != 0;
    if (aAlong && bAlong) return Row::Both;
    if (bAlong) return Row::AScalar;
    return aAlong ? Row::BScalar : Row::BothScalar;
}

class BinaryKernel : public BroadcastKernel {
public:
    BinaryKernel(BinaryFns fns, bool relu) : mFns(fns), mRelu(relu) {}

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto type = inputs[0]->getType();
        if (inputs[1]->getType() != type) return COMPUTE_SIZE_ERROR;
        if (!functionFor(type)) return NOT_SUPPORT;
        auto dims = broadcast::outputDims(inputs);
        if (!dims) return COMPUTE_SIZE_ERROR;
        auto outType = mFns.comparison ? halide_type_of<int32_t>() : type;
        return setOutput(outputs[0], *dims, outType, TensorUtils::layout(broadcast::widest(inputs)));
    }

protected:
    void compute(const TensorList& inputs, Tensor* output) const override {
        if (TensorUtils::elementCount(output) == 0) return;
        auto fn = functionFor(inputs[0]->getType());
        auto plan = broadcast::planFor<2>({inputs[0], inputs[1]}, output);
        Row row = rowOf(plan, 0, 1);
        auto a = inputs[0]->host<uint32_t>(), b = inputs[1]->host<uint32_t>();
        auto out = output->host<uint32_t>();
        size_t length = plan.rowLength();
        plan.forEachRow([&](size_t o, const size_t* in) { fn(a + in[0], b + in[1], out + o, length, row); });
        clearPackedPadding(output);
    }

private:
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
        if (inputs[0]->getType().bytes() != 4 || inputs[2]->getType() != type) return NOT_SUPPORT;
        auto dims = broadcast::outputDims(inputs);
        if (!dims) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], *dims, type, TensorUtils::layout(inputs[1]));
    }

protected:
    void compute(const TensorList& inputs, Tensor* output) const override {
        if (TensorUtils::elementCount(output) == 0) return;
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
    enum class Mode { Fold, WeightedSum, FirstInput };

    EltwiseKernel(BinaryFn fold, Mode mode, std::vector<float> coeff)
        : mFold(fold), mMode(mode), mCoeff(std::move(coeff)) {}

    InputLayout inputLayout() const override { return InputLayout::Elementwise; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        for (auto t : inputs) {
            if (t->getType() != halide_type_of<float>()) return NOT_SUPPORT;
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
                for (size_t k = 2; k < inputs.size(); ++k) mFold(out, inputs[k]->host<float>(), out, n, Row::Both);
                break;
            case Mode::WeightedSum: {
                auto x = inputs[0]->host<float>();
                float c = mCoeff[0];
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
    auto fns = binaryFunctions(param->opType());
    if (!fns) {
        error = "unsupported binary operation " + std::to_string(param->opType());
        return nullptr;
    }
    return std::make_unique<BinaryKernel>(*fns, param->activationType() == 1);
}

std::unique_ptr<OpKernel> makeSelect(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 3, 3, 1, error)) return nullptr;
    return std::make_unique<SelectKernel>();
}

std::unique_ptr<OpKernel> makeEltwise(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::Eltwise>(op, error);
    if (!hasArity(op, 2, INT32_MAX, 1, error) || !param) return nullptr;
    BinaryFn fold;
    switch (param->type()) {
        case fb::EltwiseType_PROD: fold = binaryRow<float, float, Mul, false>; break;
        case fb::EltwiseType_SUM: fold = binaryRow<float, float, Add, false>; break;
        case fb::EltwiseType_MAXIMUM: fold = binaryRow<float, float, Maximum, false>; break;
        case fb::EltwiseType_SUB: fold = binaryRow<float, float, Sub, false>; break;
        default: error = "unknown eltwise type"; return nullptr;
    }
    std::vector<float> coeff;
    if (auto c = param->coeff()) coeff.assign(c->begin(), c->end());
    if (coeff.size() < 2) return std::make_unique<EltwiseKernel>(fold, EltwiseKernel::Mode::Fold, coeff);
    if (coeff.size() == 2 && coeff[0] == 1.f && coeff[1] == 0.f)
        return std::make_unique<EltwiseKernel>(fold, EltwiseKernel::Mode::FirstInput, coeff);
    if (param->type() != fb::EltwiseType_SUM || coeff.size() != op.inputIndexes()->size()) {
        error = "eltwise coefficients need SUM and one per input";
        return nullptr;
    }
    return std::make_unique<EltwiseKernel>(fold, EltwiseKernel::Mode::WeightedSum, coeff);
}

}  // namespace MNN
