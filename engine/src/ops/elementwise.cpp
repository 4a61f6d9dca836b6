// One-input elementwise ops: UnaryOp, Sigmoid, TanH, ReLU, ReLU6, PReLU, ELU, Selu.
// They run over the tensor's memory as it is (NC4HW4 padding included, cleared afterwards),
// so they need no layout conversion.
#include <cmath>
#include <functional>
#include <limits>

#include "ops/elementwise_math.hpp"
#include "ops/op.hpp"

namespace MNN {

using namespace elementwise;

namespace {

// Maps `count` elements of `in` to `out`. The loop lives in the closure and `f` must be a
// lambda (not a function pointer), so that each op's function is inlined and vectorized.
using MapFn = std::function<void(const void* in, void* out, size_t count)>;

template <typename T, typename F>
MapFn mapOf(F f) {
    return [f](const void* in, void* out, size_t count) {
        auto src = static_cast<const T*>(in);
        auto dst = static_cast<T*>(out);
        for (size_t i = 0; i < count; ++i) dst[i] = f(src[i]);
    };
}
template <typename F>
MapFn floatMap(F f) {
    return mapOf<float>(f);
}
template <typename F>
MapFn intMap(F f) {
    return mapOf<int32_t>(f);
}

// A one-input op whose output has the input's shape, type and layout.
class MapKernel : public OpKernel {
public:
    MapKernel(MapFn onFloat, MapFn onInt) : mFloat(std::move(onFloat)), mInt(std::move(onInt)) {}

    InputLayout inputLayout() const override { return InputLayout::Elementwise; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        if (!functionFor(inputs[0]->getType())) return NOT_SUPPORT;
        return setOutputLike(outputs[0], inputs[0]);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto& f = *functionFor(inputs[0]->getType());
        f(inputs[0]->host<void>(), outputs[0]->host<void>(), storedCount(inputs[0]));
        clearPackedPadding(outputs[0]);
        return NO_ERROR;
    }

private:
    const MapFn* functionFor(halide_type_t type) const {
        if (type == halide_type_of<float>() && mFloat) return &mFloat;
        if (type == halide_type_of<int32_t>() && mInt) return &mInt;
        return nullptr;
    }

    MapFn mFloat, mInt;
};

// MNN's SIGN: NaN gives 0.
template <typename T>
T signOf(T x) {
    return x > 0 ? T(1) : (x < 0 ? T(-1) : T(0));
}

// erf^-1 by Giles' single-precision polynomials in w = -log(1 - x^2). MNN returns +inf at
// both x = 1 and x = -1; kept.
float erfInverse(float x) {
    constexpr float kCentral[] = {2.81022636e-08f, 3.43273939e-07f, -3.5233877e-06f, -4.39150654e-06f, 0.00021858087f,
                                  -0.00125372503f, -0.00417768164f, 0.246640727f,    1.50140941f};
    constexpr float kTail[] = {-0.000200214257f, 0.000100950558f, 0.00134934322f, -0.00367342844f, 0.00573950773f,
                               -0.0076224613f,   0.00943887047f,  1.00167406f,    2.83297682f};
    if (std::fabs(std::fabs(x) - 1.f) < 1e-8f) return std::numeric_limits<float>::infinity();
    float w = -std::log1p(-x * x);
    bool central = w < 5.f;
    const float* c = central ? kCentral : kTail;
    w = central ? w - 2.5f : std::sqrt(w) - 3.f;
    float p = c[0];
    for (int i = 1; i < 9; ++i) p = c[i] + p * w;
    return p * x;
}

// log(1 + e^x) without overflow, in double as MNN computes it.
float softplus(float x) {
    double v = x;
    return static_cast<float>(v > 0 ? v + std::log(1. + std::exp(-v)) : std::log(1. + std::exp(v)));
}

MapFn unaryFloat(fb::UnaryOpOperation op) {
    using namespace fb;
    switch (op) {
        case UnaryOpOperation_ABS: return floatMap([](float x) { return std::fabs(x); });
        case UnaryOpOperation_NEG: return floatMap([](float x) { return -x; });
        case UnaryOpOperation_FLOOR: return floatMap([](float x) { return std::floor(x); });
        case UnaryOpOperation_CEIL: return floatMap([](float x) { return std::ceil(x); });
        case UnaryOpOperation_SQUARE: return floatMap([](float x) { return x * x; });
        case UnaryOpOperation_SQRT: return floatMap([](float x) { return std::sqrt(x); });
        case UnaryOpOperation_RSQRT: return floatMap([](float x) { return 1.f / std::sqrt(x); });
        case UnaryOpOperation_EXP: return floatMap([](float x) { return expClamped(x); });
        case UnaryOpOperation_LOG: return floatMap([](float x) { return std::log(x); });
        case UnaryOpOperation_SIN: return floatMap([](float x) { return std::sin(x); });
        case UnaryOpOperation_COS: return floatMap([](float x) { return std::cos(x); });
        case UnaryOpOperation_TAN: return floatMap([](float x) { return std::tan(x); });
        case UnaryOpOperation_ASIN: return floatMap([](float x) { return std::asin(x); });
        case UnaryOpOperation_ACOS: return floatMap([](float x) { return std::acos(x); });
        case UnaryOpOperation_ATAN: return floatMap([](float x) { return std::atan(x); });
        case UnaryOpOperation_RECIPROCAL: return floatMap([](float x) { return 1.f / x; });
        case UnaryOpOperation_LOG1P: return floatMap([](float x) { return std::log1p(x); });
        case UnaryOpOperation_BNLL: return floatMap([](float x) { return softplus(x); });
        case UnaryOpOperation_ACOSH: return floatMap([](float x) { return std::acosh(x); });
        case UnaryOpOperation_SINH: return floatMap([](float x) { return std::sinh(x); });
        case UnaryOpOperation_ASINH: return floatMap([](float x) { return std::asinh(x); });
        case UnaryOpOperation_ATANH: return floatMap([](float x) { return std::atanh(x); });
        case UnaryOpOperation_SIGN: return floatMap([](float x) { return signOf<float>(x); });
        case UnaryOpOperation_ROUND: return floatMap([](float x) { return std::round(x); });
        case UnaryOpOperation_COSH: return floatMap([](float x) { return std::cosh(x); });
        case UnaryOpOperation_ERF: return floatMap([](float x) { return std::erf(x); });
        case UnaryOpOperation_ERFC: return floatMap([](float x) { return std::erfc(x); });
        case UnaryOpOperation_ERFINV: return floatMap([](float x) { return erfInverse(x); });
        case UnaryOpOperation_EXPM1: return floatMap([](float x) { return expm1Clamped(x); });
        case UnaryOpOperation_SIGMOID: return floatMap([](float x) { return sigmoid(x); });
        case UnaryOpOperation_TANH: return floatMap([](float x) { return tanhAccurate(x); });
        case UnaryOpOperation_HARDSWISH: return floatMap([](float x) { return hardSwish(x); });
        case UnaryOpOperation_GELU: return floatMap([](float x) { return geluTanh(x); });
        case UnaryOpOperation_GELU_STANDARD:
            return floatMap([](float x) {
                return static_cast<float>((std::erf(x * 0.7071067932881648) + 1) * x * 0.5);
            });
        case UnaryOpOperation_SILU: return floatMap([](float x) { return x / (1.f + expClamped(-x)); });
    }
    return nullptr;
}

// The int32 operations MNN implements. Arithmetic wraps; ABS goes through float as in MNN,
// so it rounds beyond 2^24 and gives INT32_MIN for INT32_MIN.
MapFn unaryInt(fb::UnaryOpOperation op) {
    using namespace fb;
    switch (op) {
        case UnaryOpOperation_ABS:
            return intMap([](int32_t x) { return truncToInt32(std::fabs(static_cast<float>(x))); });
        case UnaryOpOperation_NEG: return intMap([](int32_t x) { return static_cast<int32_t>(0u - uint32_t(x)); });
        case UnaryOpOperation_SQUARE:
            return intMap([](int32_t x) { return static_cast<int32_t>(uint32_t(x) * uint32_t(x)); });
        case UnaryOpOperation_SIGN: return intMap([](int32_t x) { return signOf(x); });
        default: return nullptr;
    }
}

std::unique_ptr<OpKernel> mapKernel(MapFn onFloat, MapFn onInt = nullptr) {
    return std::make_unique<MapKernel>(std::move(onFloat), std::move(onInt));
}

// out = x > 0 ? x : slope * x, branch-free.
MapFn leakyRelu(float slope) {
    if (slope == 0.f) return floatMap([](float x) { return maxOf(x, 0.f); });
    return floatMap([slope](float x) { return maxOf(x, 0.f) + slope * minOf(x, 0.f); });
}

// y = x > 0 ? scale * x : alpha * (e^x - 1), MNN's ELU and Selu.
MapFn exponentialLinear(float scale, float alpha) {
    return floatMap([scale, alpha](float x) { return pick(x > 0.f, scale * x, alpha * expm1Clamped(x)); });
}

// PReLU with one slope per channel (dimension 1; the last one for NHWC tensors).
class PReluKernel : public OpKernel {
public:
    explicit PReluKernel(std::vector<float> slopes) : mSlopes(std::move(slopes)) {}

    InputLayout inputLayout() const override { return InputLayout::Elementwise; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0];
        if (in->getType() != halide_type_of<float>()) return NOT_SUPPORT;
        if (in->dimensions() < 2 || static_cast<size_t>(in->length(channelAxis(in))) != mSlopes.size())
            return COMPUTE_SIZE_ERROR;
        return setOutputLike(outputs[0], in);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto in = inputs[0];
        if (storedCount(in) == 0) return NO_ERROR;
        auto src = in->host<float>();
        auto dst = outputs[0]->host<float>();
        size_t batch = in->length(0), channels = mSlopes.size(), plane = storedCount(in) / batch / channels;
        switch (TensorUtils::layout(in)) {
            case Layout::NHWC:
                for (size_t p = 0; p < batch * plane; ++p, src += channels, dst += channels)
                    for (size_t c = 0; c < channels; ++c) dst[c] = apply(src[c], mSlopes[c]);
                break;
            case Layout::NC4HW4: runPacked(src, dst, batch, storedCount(in) / batch); break;
            default:
                for (size_t n = 0; n < batch; ++n)
                    for (size_t c = 0; c < channels; ++c, src += plane, dst += plane)
                        for (size_t p = 0; p < plane; ++p) dst[p] = apply(src[p], mSlopes[c]);
        }
        clearPackedPadding(outputs[0]);
        return NO_ERROR;
    }

private:
    static float apply(float x, float slope) { return maxOf(x, 0.f) + slope * minOf(x, 0.f); }
    static int channelAxis(const Tensor* t) {
        return TensorUtils::layout(t) == Layout::NHWC ? t->dimensions() - 1 : 1;
    }

    // [batch][blocks][plane][4]: each block of four channels has its own four slopes.
    void runPacked(const float* src, float* dst, size_t batch, size_t perBatch) const {
        size_t blocks = (mSlopes.size() + 3) / 4, plane = perBatch / blocks / 4;
        for (size_t n = 0; n < batch; ++n)
            for (size_t b = 0; b < blocks; ++b) {
                float s[4] = {};
                for (size_t j = 0; j < 4 && b * 4 + j < mSlopes.size(); ++j) s[j] = mSlopes[b * 4 + j];
                for (size_t p = 0; p < plane; ++p, src += 4, dst += 4)
                    for (int j = 0; j < 4; ++j) dst[j] = apply(src[j], s[j]);
            }
    }

    std::vector<float> mSlopes;
};

}  // namespace

std::unique_ptr<OpKernel> makeUnaryOp(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::UnaryOp>(op, error);
    if (!hasArity(op, 1, 1, 1, error) || !param) return nullptr;
    auto type = param->opType();
    if (type < fb::UnaryOpOperation_MIN || type > fb::UnaryOpOperation_MAX) {
        error = "unknown unary operation " + std::to_string(type);
        return nullptr;
    }
    return mapKernel(unaryFloat(type), unaryInt(type));
}

std::unique_ptr<OpKernel> makeSigmoid(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    return mapKernel(floatMap([](float x) { return sigmoid(x); }));
}

std::unique_ptr<OpKernel> makeTanH(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    return mapKernel(floatMap([](float x) { return tanhAccurate(x); }));
}

// Without a Relu table the slope is 0, as in MNN.
std::unique_ptr<OpKernel> makeReLU(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    auto param = op.main_as_Relu();
    return mapKernel(leakyRelu(param ? param->slope() : 0.f));
}

// A clip to [minValue, maxValue]; [0, 6] without a Relu6 table, as in MNN.
std::unique_ptr<OpKernel> makeReLU6(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    float lo = 0.f, hi = 6.f;
    if (auto param = op.main_as_Relu6()) {
        lo = param->minValue();
        hi = param->maxValue();
    }
    return mapKernel(floatMap([lo, hi](float x) { return clampTo(x, lo, hi); }));
}

std::unique_ptr<OpKernel> makePReLU(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::PRelu>(op, error);
    if (!hasArity(op, 1, 1, 1, error) || !param) return nullptr;
    auto slope = param->slope();
    if (param->slopeCount() < 1 || !slope || slope->size() != static_cast<size_t>(param->slopeCount())) {
        error = "slopeCount does not match the slopes";
        return nullptr;
    }
    if (slope->size() == 1) return mapKernel(leakyRelu(slope->Get(0)));
    return std::make_unique<PReluKernel>(std::vector<float>(slope->begin(), slope->end()));
}

std::unique_ptr<OpKernel> makeELU(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::ELU>(op, error);
    if (!hasArity(op, 1, 1, 1, error) || !param) return nullptr;
    return mapKernel(exponentialLinear(1.f, param->alpha()));
}

std::unique_ptr<OpKernel> makeSelu(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::Selu>(op, error);
    if (!hasArity(op, 1, 1, 1, error) || !param) return nullptr;
    return mapKernel(exponentialLinear(param->scale(), param->scale() * param->alpha()));
}

}  // namespace MNN
