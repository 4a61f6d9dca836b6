// One-input elementwise ops: UnaryOp, Sigmoid, TanH, ReLU, ReLU6, PReLU, ELU, Selu.
// They run over the tensor's memory as it is (NC4HW4 padding included, cleared afterwards),
// so they need no layout conversion.
#include <cmath>
#include <functional>

#include "ops/elementwise_loops.hpp"
#include "ops/elementwise_math.hpp"
#include "ops/op.hpp"

namespace MNN {

using namespace elementwise;

namespace {

// Maps `count` elements of `in` to `out`.
using MapFn = std::function<void(const void* in, void* out, size_t count)>;

// The float ops run the loops built for this CPU (elementwise_loops.hpp).
MapFn unaryFloat(fb::UnaryOpOperation op) {
    // The loop pointer is fetched once, when the kernel is built, and captured with the operation,
    // so a run goes straight to the chosen build.
    auto loop = loops().unary;
    return [op, loop](const void* in, void* out, size_t n) {
        loop(op, static_cast<const float*>(in), static_cast<float*>(out), n);
    };
}

MapFn activationMap(Activation act) {
    auto loop = loops().activation;
    // Captures the activation by value, because callers pass temporaries that are gone before the
    // first run.
    return [act, loop](const void* in, void* out, size_t n) {
        loop(act, static_cast<const float*>(in), static_cast<float*>(out), n);
    };
}

// The type of f is known inside the loop, so the indirect call through MapFn happens once per
// tensor and not once per element.
template <typename F>
MapFn intMap(F f) {
    return [f](const void* in, void* out, size_t count) {
        auto src = static_cast<const int32_t*>(in);
        auto dst = static_cast<int32_t*>(out);
        for (size_t i = 0; i < count; ++i) dst[i] = f(src[i]);
    };
}

// A one-input op whose output has the input's shape, type and layout.
class MapKernel : public OpKernel {
public:
    MapKernel(MapFn onFloat, MapFn onInt) : mFloat(std::move(onFloat)), mInt(std::move(onInt)) {}

    InputLayout inputLayout(const TensorList&) const override { return InputLayout::Elementwise; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        // Turns away element types without a map here, which is what lets run dereference
        // functionFor's result unchecked.
        if (!functionFor(inputs[0]->getType())) return NOT_SUPPORT;
        return setOutputLike(outputs[0], inputs[0]);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto& f = *functionFor(inputs[0]->getType());
        // The count covers the NC4HW4 padding too, so the map also writes there: a sigmoid turns a
        // padding 0 into 0.5. That is why the padding is cleared afterwards.
        f(inputs[0]->host<void>(), outputs[0]->host<void>(), storedCount(inputs[0]));
        clearPackedPadding(outputs[0]);
        return NO_ERROR;
    }

private:
    // An empty map counts as an unsupported type. The pointer refers to a member, so it is valid
    // only as long as the kernel.
    const MapFn* functionFor(halide_type_t type) const {
        if (type == halide_type_of<float>() && mFloat) return &mFloat;
        if (type == halide_type_of<int32_t>() && mInt) return &mInt;
        return nullptr;
    }

    MapFn mFloat, mInt;
};

// The int32 operations MNN implements. Arithmetic wraps; ABS goes through float as in MNN,
// so it rounds beyond 2^24 and gives INT32_MIN for INT32_MIN.
MapFn unaryInt(fb::UnaryOpOperation op) {
    using namespace fb;
    switch (op) {
        case UnaryOpOperation_ABS:
            return intMap([](int32_t x) { return truncToInt32(std::fabs(static_cast<float>(x))); });
        // Subtracts as unsigned because negating INT32_MIN as a signed value is undefined; here it
        // gives INT32_MIN again.
        case UnaryOpOperation_NEG: return intMap([](int32_t x) { return static_cast<int32_t>(0u - uint32_t(x)); });
        case UnaryOpOperation_SQUARE:
            // Unsigned multiplication keeps the low 32 bits, so 65536 squared gives 0.
            return intMap([](int32_t x) { return static_cast<int32_t>(uint32_t(x) * uint32_t(x)); });
        case UnaryOpOperation_SIGN: return intMap([](int32_t x) { return signOf(x); });
        // The null becomes an empty MapFn, and MapKernel then answers NOT_SUPPORT for int32 inputs
        // of this operation.
        default: return nullptr;
    }
}

std::unique_ptr<OpKernel> mapKernel(MapFn onFloat, MapFn onInt = nullptr) {
    return std::make_unique<MapKernel>(std::move(onFloat), std::move(onInt));
}

MapFn leakyRelu(float slope) { return activationMap({Activation::LeakyRelu, slope, 0.f}); }

// PReLU with one slope per channel (dimension 1; the last one for NHWC tensors).
class PReluKernel : public OpKernel {
public:
    explicit PReluKernel(std::vector<float> slopes) : mSlopes(std::move(slopes)) {}

    InputLayout inputLayout(const TensorList&) const override { return InputLayout::Elementwise; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0];
        if (in->getType() != halide_type_of<float>()) return NOT_SUPPORT;
        // The rank is tested first, since a tensor of rank 0 or 1 has no channel axis at dimension
        // 1 to measure.
        if (in->dimensions() < 2 || static_cast<size_t>(in->length(channelAxis(in))) != mSlopes.size())
            return COMPUTE_SIZE_ERROR;
        return setOutputLike(outputs[0], in);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto in = inputs[0];
        // Has to come before the divisions below, as an empty tensor can have a batch of 0.
        if (storedCount(in) == 0) return NO_ERROR;
        auto src = in->host<float>();
        auto dst = outputs[0]->host<float>();
        // Here plane is the number of elements per channel in one batch: [2, 3, 4, 5] stores 120,
        // and 120 / 2 / 3 is 20. With packed padding in the count this division does not hold, so
        // runPacked works out its own plane.
        size_t batch = in->length(0), channels = mSlopes.size(), plane = storedCount(in) / batch / channels;
        switch (TensorUtils::layout(in)) {
            case Layout::NHWC:
                // Channels vary fastest in NHWC, so batch and plane fold into one loop over groups
                // of channels, each using the slopes in order.
                for (size_t p = 0; p < batch * plane; ++p, src += channels, dst += channels)
                    for (size_t c = 0; c < channels; ++c) dst[c] = apply(src[c], mSlopes[c]);
                break;
            case Layout::NC4HW4: runPacked(src, dst, batch, storedCount(in) / batch); break;
            default:
                // Each channel is one contiguous run, so both pointers simply move on by plane and
                // one slope serves the whole inner loop.
                for (size_t n = 0; n < batch; ++n)
                    for (size_t c = 0; c < channels; ++c, src += plane, dst += plane)
                        for (size_t p = 0; p < plane; ++p) dst[p] = apply(src[p], mSlopes[c]);
        }
        clearPackedPadding(outputs[0]);
        return NO_ERROR;
    }

private:
    // One of the two terms is zero for any finite x, which avoids a branch: x = -2 with slope 0.25
    // gives 0 + 0.25 * -2 = -0.5.
    static float apply(float x, float slope) { return maxOf(x, 0.f) + slope * minOf(x, 0.f); }
    static int channelAxis(const Tensor* t) {
        return TensorUtils::layout(t) == Layout::NHWC ? t->dimensions() - 1 : 1;
    }

    // [batch][blocks][plane][4]: each block of four channels has its own four slopes.
    void runPacked(const float* src, float* dst, size_t batch, size_t perBatch) const {
        // Rounds the channels up to whole blocks: 6 slopes need 2 blocks, and 160 stored elements
        // per batch then give a plane of 160 / 2 / 4 = 20.
        size_t blocks = (mSlopes.size() + 3) / 4, plane = perBatch / blocks / 4;
        for (size_t n = 0; n < batch; ++n)
            for (size_t b = 0; b < blocks; ++b) {
                float s[4] = {};
                // The bound keeps the last block from reading past the slopes. With 6 of them, the
                // second block uses slopes 4 and 5, and its two padding lanes keep slope 0.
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
    // unaryFloat captures whatever value it is given, so an operation outside the enum has to be
    // refused here, while an error can still be reported.
    if (type < fb::UnaryOpOperation_MIN || type > fb::UnaryOpOperation_MAX) {
        error = "unknown unary operation " + std::to_string(type);
        return nullptr;
    }
    return mapKernel(unaryFloat(type), unaryInt(type));
}

// Passes no integer map, so int32 inputs get NOT_SUPPORT when shapes are inferred. The other
// makers that call mapKernel with one argument behave the same.
std::unique_ptr<OpKernel> makeSigmoid(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    return mapKernel(unaryFloat(fb::UnaryOpOperation_SIGMOID));
}

std::unique_ptr<OpKernel> makeTanH(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    return mapKernel(unaryFloat(fb::UnaryOpOperation_TANH));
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
    // When the table is present, both bounds come from it, and neither 0 nor 6 is kept.
    if (auto param = op.main_as_Relu6()) {
        lo = param->minValue();
        hi = param->maxValue();
    }
    return mapKernel(activationMap({Activation::Clip, lo, hi}));
}

std::unique_ptr<OpKernel> makePReLU(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::PRelu>(op, error);
    if (!hasArity(op, 1, 1, 1, error) || !param) return nullptr;
    auto slope = param->slope();
    // The count is checked to be positive before its cast to size_t, and the vector to be non-null
    // before its size is read, so the order of these tests matters.
    if (param->slopeCount() < 1 || !slope || slope->size() != static_cast<size_t>(param->slopeCount())) {
        error = "slopeCount does not match the slopes";
        return nullptr;
    }
    // A single slope applies to all elements whatever their channel. The plain map therefore takes
    // any rank and channel count, where PReluKernel would insist on exactly one channel.
    if (slope->size() == 1) return mapKernel(leakyRelu(slope->Get(0)));
    // Copies the slopes, so the kernel does not depend on the model buffer staying alive.
    return std::make_unique<PReluKernel>(std::vector<float>(slope->begin(), slope->end()));
}

std::unique_ptr<OpKernel> makeELU(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::ELU>(op, error);
    if (!hasArity(op, 1, 1, 1, error) || !param) return nullptr;
    // A scale of 1 passes positive values through unchanged; alpha applies only to the e^x - 1
    // side.
    return mapKernel(activationMap({Activation::ExponentialLinear, 1.f, param->alpha()}));
}

std::unique_ptr<OpKernel> makeSelu(const fb::Op& op, std::string& error) {
    auto param = paramAs<fb::Selu>(op, error);
    if (!hasArity(op, 1, 1, 1, error) || !param) return nullptr;
    // MNN's Selu: x > 0 ? scale * x : scale * alpha * (e^x - 1).
    return mapKernel(activationMap({Activation::ExponentialLinear, param->scale(), param->scale() * param->alpha()}));
}

}  // namespace MNN
