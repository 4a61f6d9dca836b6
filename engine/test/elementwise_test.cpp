// Elementwise ops end to end: one-op models run through the Interpreter and checked against
// values worked out by hand or, for the approximations and quirks, produced by MNN 3.0.4 on
// the same inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "core/tensor_utils.hpp"
#include "ops/elementwise_loops.hpp"
#include "test_models.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Expected values use this to say that a result has no defined value, as with pow(-8, 1/3). NaN
// compares unequal to itself, so tables holding it must go through expectValues, which tests with
// isnan, and not through a plain vector comparison.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One input tensor of a test model. Values are listed row-major in the order of dims and kept as
// double whatever the element type, because a double holds each int32 exactly while a float does
// not (16777217 would become 16777216). fillTyped converts them to the tensor's real type.
struct Operand {
    std::vector<int> dims;
    std::vector<double> values;
    fb::DataType type = fb::DataType_DT_FLOAT;
    fb::MNN_DATA_FORMAT format = fb::MNN_DATA_FORMAT_NCHW;
};

using Param = std::pair<fb::OpParameter, flatbuffers::Offset<void>>;
using ParamFn = std::function<Param(flatbuffers::FlatBufferBuilder&)>;

// Inputs in0, in1, ... feeding one op whose output is "out".
std::vector<uint8_t> oneOpModel(fb::OpType type, const std::vector<Operand>& inputs, const ParamFn& param = nullptr) {
    NetBuilder b;
    std::vector<std::string> names;
    for (size_t i = 0; i < inputs.size(); ++i) {
        // run() looks the inputs up again by this same "in" plus index pattern, so the two places
        // have to change together.
        names.push_back("in" + std::to_string(i));
        b.input(names.back(), inputs[i].dims, inputs[i].type, inputs[i].format);
    }
    // The parameter table is written into the builder before b.op is called, because FlatBuffers
    // does not allow one table to be built while another is open. A null param leaves the op
    // without a table, which the parameter validation test relies on.
    Param p = param ? param(b.fbb) : Param{fb::OpParameter_NONE, 0};
    b.op(type, names, {"out"}, p.first, p.second);
    return b.finish();
}

// Captures the operation by value: the returned function runs later, inside oneOpModel, when this
// argument no longer exists.
ParamFn unaryParam(fb::UnaryOpOperation op) {
    return [op](flatbuffers::FlatBufferBuilder& f) { return Param{fb::OpParameter_UnaryOp, fb::CreateUnaryOp(f, op).Union()}; };
}
// The operation is an int and not the enum so that tests can write numbers that name no operation,
// such as 18 and 99. An activation of 1 asks for a ReLU on the result; 0 asks for none.
ParamFn binaryParam(int op, int activation = 0) {
    return [=](flatbuffers::FlatBufferBuilder& f) {
        return Param{fb::OpParameter_BinaryOp, fb::CreateBinaryOp(f, op, fb::DataType_DT_FLOAT, activation).Union()};
    };
}

// What one run produced. When code is not NO_ERROR, run() returns before it reads the output, so
// the other fields hold nothing about the op and only code may be checked.
struct Result {
    ErrorCode code = NO_ERROR;
    std::vector<int> dims;
    halide_type_t type;
    Layout layout = Layout::NCHW;
    std::vector<double> values;  // row-major in the order of the extents (NHWC ones too)
};

// Writes as many elements as v has, not as many as the tensor holds, so v must not be longer than
// the tensor. Each value must also fit T, since converting an out-of-range double to an integer
// type is undefined. An empty list writes nothing.
template <typename T>
void storeValues(Tensor* t, const std::vector<double>& v) {
    for (size_t i = 0; i < v.size(); ++i) t->host<T>()[i] = static_cast<T>(v[i]);
}
// Widening float, int32 and the narrower types to double loses nothing, which is why tests can
// compare the result with exact equality. The braces pick the iterator-pair constructor, as
// pointers do not convert to double elements.
template <typename T>
std::vector<double> loadValues(const Tensor* t) {
    return {t->host<T>(), t->host<T>() + t->elementSize()};
}

// The type code is tested before the width because float and int32 are both 32 bits wide.
// Signedness is looked at for the 8-bit types alone; 16 and 32 bits are written as signed.
void fillTyped(Tensor* host, const std::vector<double>& v) {
    auto type = host->getType();
    if (type.code == halide_type_float) return storeValues<float>(host, v);
    switch (type.bits) {
        case 32: return storeValues<int32_t>(host, v);
        case 16: return storeValues<int16_t>(host, v);
        default: return type.code == halide_type_uint ? storeValues<uint8_t>(host, v) : storeValues<int8_t>(host, v);
    }
}
// Mirror of fillTyped: a type added to one needs the same branch in the other, or the values are
// read back as something other than what the kernel produced.
std::vector<double> readTyped(const Tensor* host) {
    auto type = host->getType();
    if (type.code == halide_type_float) return loadValues<float>(host);
    switch (type.bits) {
        case 32: return loadValues<int32_t>(host);
        case 16: return loadValues<int16_t>(host);
        default: return type.code == halide_type_uint ? loadValues<uint8_t>(host) : loadValues<int8_t>(host);
    }
}

// Loads the model, fills its inputs, runs it once and reads "out" back. Shape errors and
// unsupported operations show up as the code of runSession, so a test that expects a refusal needs
// a model that still loads.
Result run(const std::vector<uint8_t>& model, const std::vector<Operand>& inputs) {
    auto net = load(model);
    EXPECT_TRUE(net) << "model did not load";
    // ASSERT_TRUE cannot be used here because it returns void from a function that returns a
    // Result. The EXPECT above records the failure and this early return keeps the null net from
    // being used.
    if (!net) return {INVALID_VALUE};
    auto session = net->createSession(cpuConfig());
    for (size_t i = 0; i < inputs.size(); ++i) {
        auto input = net->getSessionInput(session, ("in" + std::to_string(i)).c_str());
        // The values go through a host tensor with the input's shape and dimension type, and
        // copyFromHostTensor brings them into the session's own layout. That lets a test pass the
        // same row-major list for an NCHW and an NC4HW4 input.
        std::unique_ptr<Tensor> host(Tensor::create(input->shape(), input->getType(), nullptr, input->getDimensionType()));
        fillTyped(host.get(), inputs[i].values);
        input->copyFromHostTensor(host.get());
    }
    Result r;
    r.code = net->runSession(session);
    // A failed run has no output worth reading, so the code is returned alone.
    if (r.code != NO_ERROR) return r;
    auto out = net->getSessionOutput(session, "out");
    r.dims = out->shape();
    r.type = out->getType();
    // The layout is taken from the session's tensor, as the host copy made below is there only to
    // deliver the values in plain order.
    r.layout = TensorUtils::layout(out);
    std::unique_ptr<Tensor> host(Tensor::create(out->shape(), out->getType(), nullptr, out->getDimensionType()));
    out->copyToHostTensor(host.get());
    r.values = readTyped(host.get());
    return r;
}

Result runOp(fb::OpType type, const std::vector<Operand>& inputs, const ParamFn& param = nullptr) {
    return run(oneOpModel(type, inputs, param), inputs);
}

// Within 1e-5 relative (1e-6 absolute near zero); NaN matches NaN, infinities themselves.
void expectValues(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    // ASSERT_EQ leaves only this helper, not the test that called it. It is fatal because the loop
    // indexes got by the size of want and would read past the end of a shorter result.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        // NaN and infinity have to be handled before the tolerance check: any difference with NaN
        // is NaN, and the difference of two equal infinities is NaN too, so EXPECT_NEAR could not
        // accept either.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "] = " << got[i];
        } else if (std::isinf(want[i])) {
            EXPECT_EQ(got[i], want[i]) << what << " [" << i << "]";
        } else {
            // The two tolerances are added. For an expected 66.6863 the allowed error is 0.000001
            // + 0.000667, about 0.000668; for an expected 0 it is 0.000001.
            EXPECT_NEAR(got[i], want[i], 1e-6 + 1e-5 * std::fabs(want[i])) << what << " [" << i << "]";
        }
    }
}

// Widens float tables without changing them, so that fillTyped's cast back to float hands the
// kernel exactly the number written in the table.
std::vector<double> doubles(const std::vector<float>& v) { return {v.begin(), v.end()}; }

const char* unaryName(fb::UnaryOpOperation op) { return fb::EnumNameUnaryOpOperation(op); }
const char* binaryName(int op) { return fb::EnumNameBinaryOpOperation(static_cast<fb::BinaryOpOperation>(op)); }

auto I32 = fb::DataType_DT_INT32;
auto NC4HW4 = fb::MNN_DATA_FORMAT_NC4HW4;
auto NHWC = fb::MNN_DATA_FORMAT_NHWC;

}  // namespace

// ---- UnaryOp ----

TEST(ElementwiseUnary, FloatOperationsMatchMNN) {
    using namespace fb;
    // Some rows can be worked by hand. HARDSWISH is x * clamp(x + 3, 0, 6) / 6, so -1.5 gives -1.5
    // * 1.5 / 6 = -0.375. ROUND sends halves away from zero: -2.5 becomes -3 and 0.5 becomes 1.
    // BNLL is log(1 + exp(x)). The EXP clamp turns -100 into exp(-87), about 1.6458e-38, and 100
    // into exp(87), about 6.076e37.
    struct Case {
        UnaryOpOperation op;
        std::vector<float> in, out;
    };
    // Outputs from MNN 3.0.4. GELU is its tanh approximation (not GELU_STANDARD's erf), EXP
    // clamps its argument to [-87, 87], ERFINV gives +inf at both ends.
    const Case cases[] = {
        {UnaryOpOperation_ABS, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {2.5f, 0.699999988f, 0.300000012f, 1.79999995f, 4.19999981f}},
        {UnaryOpOperation_NEG, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {2.5f, 0.699999988f, -0.300000012f, -1.79999995f, -4.19999981f}},
        {UnaryOpOperation_FLOOR, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-3.0f, -1.0f, 0.0f, 1.0f, 4.0f}},
        {UnaryOpOperation_CEIL, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-2.0f, 0.0f, 1.0f, 2.0f, 5.0f}},
        {UnaryOpOperation_SQUARE, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {6.25f, 0.48999998f, 0.0900000036f, 3.23999977f, 17.6399975f}},
        {UnaryOpOperation_SQRT, {0.2f, 1.0f, 2.5f, 9.0f}, {0.44721359f, 1.0f, 1.58113873f, 3.0f}},
        {UnaryOpOperation_RSQRT, {0.2f, 1.0f, 2.5f, 9.0f}, {2.23606801f, 1.0f, 0.632455468f, 0.333333343f}},
        {UnaryOpOperation_EXP, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {0.0820849985f, 0.49658531f, 1.34985912f, 6.04964828f, 66.6863327f}},
        {UnaryOpOperation_LOG, {0.2f, 1.0f, 2.5f, 9.0f}, {-1.60943794f, 0.0f, 0.9162907f, 2.19722462f}},
        {UnaryOpOperation_SIN, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-0.598472178f, -0.64421767f, 0.295520216f, 0.973847628f, -0.871575654f}},
        {UnaryOpOperation_COS, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-0.801143646f, 0.764842153f, 0.955336571f, -0.227202043f, -0.490260988f}},
        {UnaryOpOperation_TAN, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {0.74702239f, -0.842288375f, 0.309336275f, -4.28626299f, 1.77777898f}},
        {UnaryOpOperation_ASIN, {-0.9f, -0.4f, 0.1f, 0.6f}, {-1.11976957f, -0.411516845f, 0.100167423f, 0.643501163f}},
        {UnaryOpOperation_ACOS, {-0.9f, -0.4f, 0.1f, 0.6f}, {2.69056582f, 1.98231316f, 1.47062898f, 0.927295208f}},
        {UnaryOpOperation_ATAN, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-1.19028997f, -0.610725939f, 0.291456789f, 1.06369781f, 1.33705318f}},
        {UnaryOpOperation_RECIPROCAL, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-0.399999976f, -1.42857146f, 3.33333325f, 0.555555582f, 0.238095254f}},
        {UnaryOpOperation_LOG1P, {0.2f, 1.0f, 2.5f, 9.0f}, {0.182321563f, 0.693147182f, 1.25276291f, 2.30258512f}},
        {UnaryOpOperation_BNLL, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {0.0788897499f, 0.403186053f, 0.854355276f, 1.95297754f, 4.21488428f}},
        {UnaryOpOperation_ACOSH, {1.0f, 1.5f, 3.0f, 10.0f}, {0.0f, 0.962423682f, 1.76274729f, 2.99322295f}},
        {UnaryOpOperation_SINH, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-6.05020428f, -0.758583665f, 0.304520309f, 2.94217396f, 33.3356628f}},
        {UnaryOpOperation_ASINH, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-1.6472311f, -0.652666569f, 0.295673072f, 1.35044074f, 2.14211178f}},
        {UnaryOpOperation_ATANH, {-0.9f, -0.4f, 0.1f, 0.6f}, {-1.47221935f, -0.423648953f, 0.100335352f, 0.693147242f}},
        {UnaryOpOperation_SIGN, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-1.0f, -1.0f, 1.0f, 1.0f, 1.0f}},
        {UnaryOpOperation_ROUND, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-3.0f, -1.0f, 0.0f, 2.0f, 4.0f}},
        {UnaryOpOperation_COSH, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {6.13228941f, 1.25516903f, 1.04533851f, 3.1074729f, 33.3506584f}},
        {UnaryOpOperation_ERF, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-0.999593019f, -0.677801192f, 0.328626782f, 0.989090502f, 1.0f}},
        {UnaryOpOperation_ERFC, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {1.99959302f, 1.67780113f, 0.671373188f, 0.0109095005f, 2.85549895e-09f}},
        {UnaryOpOperation_ERFINV, {-0.9f, -0.4f, 0.1f, 0.6f}, {-1.16308701f, -0.370807201f, 0.0888559893f, 0.595116079f}},
        {UnaryOpOperation_EXPM1, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-0.917914987f, -0.50341469f, 0.349859118f, 5.04964828f, 65.6863327f}},
        {UnaryOpOperation_SIGMOID, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {0.0758581758f, 0.331812173f, 0.574442506f, 0.858148873f, 0.985225976f}},
        {UnaryOpOperation_TANH, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-0.986614287f, -0.604367733f, 0.291312724f, 0.946806014f, 0.999550402f}},
        {UnaryOpOperation_HARDSWISH, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-0.208333343f, -0.268333316f, 0.165000007f, 1.44000006f, 4.19999981f}},
        {UnaryOpOperation_GELU, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-0.0150841475f, -0.169429854f, 0.185370922f, 1.73525953f, 4.19999981f}},
        {UnaryOpOperation_GELU_STANDARD, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-0.015524161f, -0.169374555f, 0.18537344f, 1.73532534f, 4.19994354f}},
        {UnaryOpOperation_SILU, {-2.5f, -0.7f, 0.3f, 1.8f, 4.2f}, {-0.189645439f, -0.232268512f, 0.172332764f, 1.54466796f, 4.13794899f}},
        {UnaryOpOperation_EXP, {-100.0f, 100.0f}, {1.64580599e-38f, 6.0760486e+37f}},
        {UnaryOpOperation_ERFINV, {-1.0f, 1.0f}, {kInf, kInf}},
        {UnaryOpOperation_HARDSWISH, {-3.0f, 3.0f, -1.5f}, {-0.0f, 3.0f, -0.375f}},
        {UnaryOpOperation_GELU, {-6.0f, 6.0f, 0.05f}, {-0.0f, 6.0f, 0.0259969383f}},
        {UnaryOpOperation_SIGMOID, {-100.0f}, {1.64580641e-38f}},
        {UnaryOpOperation_TANH, {0.01f, -0.6f, 0.65f}, {0.00999972224f, -0.537049651f, 0.571669996f}},
        {UnaryOpOperation_ROUND, {-2.5f, 0.5f, 1.5f}, {-3.0f, 1.0f, 2.0f}},
    };
    // An operation may appear in several rows, the later ones probing ends and special points.
    // Each row builds and runs a model of its own, so no state passes from one to the next.
    for (auto& c : cases) {
        auto r = runOp(OpType_UnaryOp, {{{int(c.in.size())}, doubles(c.in)}}, unaryParam(c.op));
        ASSERT_EQ(r.code, NO_ERROR) << unaryName(c.op);
        expectValues(r.values, doubles(c.out), unaryName(c.op));
    }
}

TEST(ElementwiseUnary, Int32OperationsWrapAndRoundLikeMNN) {
    using namespace fb;
    // Inputs and outputs are doubles here, unlike in the float table, because values such as
    // 16777217 and -2147483647 have no exact float.
    struct Case {
        UnaryOpOperation op;
        std::vector<double> in, out;
    };
    // SQUARE wraps modulo 2^32: 46341 * 46341 = 2147488281, less 4294967296 is -2147479015.
    // Negating INT32_MIN wraps back to itself. ABS of -2147483647 becomes 2147483648 once rounded
    // to float, which no longer fits an int32 and comes out as -2147483648.
    const Case cases[] = {
        // ABS goes through float: 2^24 + 1 rounds, INT32_MIN stays.
        {UnaryOpOperation_ABS, {-5, 16777217, -2147483647, -2147483648.0}, {5, 16777216, -2147483648.0, -2147483648.0}},
        {UnaryOpOperation_NEG, {-5, 0, 3, -2147483648.0}, {5, 0, -3, -2147483648.0}},
        {UnaryOpOperation_SQUARE, {-5, 46341, 3}, {25, -2147479015, 9}},
        {UnaryOpOperation_SIGN, {-5, 0, 7, -2147483648.0}, {-1, 0, 1, -1}},
    };
    for (auto& c : cases) {
        auto r = runOp(OpType_UnaryOp, {{{int(c.in.size())}, c.in, I32}}, unaryParam(c.op));
        ASSERT_EQ(r.code, NO_ERROR) << unaryName(c.op);
        EXPECT_EQ(r.type, halide_type_of<int32_t>());
        // Compared exactly. The relative tolerance of expectValues would allow an error of about
        // 168 at 2^24 and so hide the rounding this table is about.
        EXPECT_EQ(r.values, c.out) << unaryName(c.op);
    }
    // MNN runs no other operation on int32.
    EXPECT_EQ(runOp(OpType_UnaryOp, {{{2}, {1, 2}, I32}}, unaryParam(UnaryOpOperation_EXP)).code, NOT_SUPPORT);
}

// Unary ops run over NC4HW4 memory as it is; padding channels must come out zero
// (sigmoid(0) would leave 0.5 there).
TEST(ElementwiseUnary, PackedInputKeepsItsLayoutAndZeroPadding) {
    // Twelve values from -6 to 5, in NCHW order: three channels of 2 x 2 positions. Three channels
    // leave one lane of the four-lane block unused, which is the lane under test.
    std::vector<double> x(12);
    for (int i = 0; i < 12; ++i) x[i] = i - 6;
    auto model = oneOpModel(fb::OpType_Sigmoid, {{{1, 3, 2, 2}, x, fb::DataType_DT_FLOAT, NC4HW4}});
    // The steps of run() are written out here because the test needs the session's own memory.
    // Copying the output to a plain host tensor would drop the padding lanes.
    auto net = load(model);
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    std::unique_ptr<Tensor> host(Tensor::create({1, 3, 2, 2}, halide_type_of<float>(), nullptr, Tensor::CAFFE));
    fillTyped(host.get(), x);
    net->getSessionInput(session, "in0")->copyFromHostTensor(host.get());
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    auto out = net->getSessionOutput(session, "out");
    EXPECT_EQ(TensorUtils::layout(out), Layout::NC4HW4);
    // NC4HW4 keeps four channel values together for each position, so channel c at position p sits
    // at p * 4 + c, while in the NCHW input it is at c * 4 + p (four positions per channel). For c
    // = 2 and p = 1, packed[6] must be the sigmoid of x[9] = 3, about 0.9526.
    const float* packed = out->host<float>();
    for (int p = 0; p < 4; ++p) {
        // Exact equality, since the padding must be zero and not merely small.
        EXPECT_EQ(packed[p * 4 + 3], 0.f) << "padding lane at " << p;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(packed[p * 4 + c], 1 / (1 + std::exp(-x[c * 4 + p])), 1e-6);
    }
}

// ---- ReLU, ReLU6, Sigmoid, TanH, ELU, Selu, PReLU ----

TEST(ElementwiseActivations, MatchTheirDefinitions) {
    using namespace fb;
    // A null param builds the op with no table at all, which for ReLU and ReLU6 selects the
    // defaults: slope 0 and the range [0, 6].
    struct Case {
        const char* name;
        OpType type;
        ParamFn param;
        std::vector<double> in, out;
    };
    // The points cover the negative side, zero, the linear part and a value above ReLU6's upper
    // limit. At -2, ELU with 0.5 gives 0.5 * (exp(-2) - 1) = -0.43233, and Selu with 2 and 1.5
    // gives 2 * 1.5 * (exp(-2) - 1) = -2.59399; Selu also scales positive values, so 7 becomes 14.
    const std::vector<double> x = {-2, -0.5, 0, 0.5, 3, 7};
    const Case cases[] = {
        {"ReLU without parameters", OpType_ReLU, nullptr, x, {0, 0, 0, 0.5, 3, 7}},
        {"leaky ReLU", OpType_ReLU, [](flatbuffers::FlatBufferBuilder& f) { return Param{OpParameter_Relu, CreateRelu(f, 0.1f).Union()}; },
         x, {-0.2, -0.05, 0, 0.5, 3, 7}},
        {"ReLU6 without parameters clips to [0, 6]", OpType_ReLU6, nullptr, x, {0, 0, 0, 0.5, 3, 6}},
        {"ReLU6 as a clip", OpType_ReLU6,
         [](flatbuffers::FlatBufferBuilder& f) { return Param{OpParameter_Relu6, CreateRelu6(f, -1.f, 1.f).Union()}; }, x,
         {-1, -0.5, 0, 0.5, 1, 1}},
        {"Sigmoid", OpType_Sigmoid, nullptr, x,
         {0.119202922, 0.377540669, 0.5, 0.622459331, 0.952574127, 0.999088949}},
        {"TanH", OpType_TanH, nullptr, x, {-0.964027580, -0.462117157, 0, 0.462117157, 0.995054754, 0.999998337}},
        {"ELU", OpType_ELU, [](flatbuffers::FlatBufferBuilder& f) { return Param{OpParameter_ELU, CreateELU(f, 0.5f).Union()}; },
         x, {-0.432332358, -0.196734670, 0, 0.5, 3, 7}},
        {"Selu", OpType_Selu,
         [](flatbuffers::FlatBufferBuilder& f) { return Param{OpParameter_Selu, CreateSelu(f, 2.f, 1.5f).Union()}; }, x,
         {-2.593994150, -1.180408021, 0, 1, 6, 14}},
    };
    for (auto& c : cases) {
        auto r = runOp(c.type, {{{1, 6}, c.in}}, c.param);
        ASSERT_EQ(r.code, NO_ERROR) << c.name;
        expectValues(r.values, c.out, c.name);
    }
}

TEST(ElementwiseActivations, PReluScalesNegativesPerChannel) {
    // Both lambdas hold the slopes by value, as the inner one is called after the outer has
    // returned. The slope count always equals the list's length here; the validation test has its
    // own helper in which the two can disagree.
    auto prelu = [](std::vector<float> slopes) {
        return [slopes](flatbuffers::FlatBufferBuilder& f) {
            return Param{fb::OpParameter_PRelu, fb::CreatePReluDirect(f, int(slopes.size()), &slopes).Union()};
        };
    };
    // Channels 0..5 with slopes 0.1 * (c + 1); values -1 and 2 in each channel.
    std::vector<float> slopes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    std::vector<double> nchw, expected;
    // The two values of a channel are neighbours in NCHW order, as the shape is [1, 6, 1, 2].
    // Channel 5 has slope 0.6, so its pair -1, 2 becomes -0.6, 2: positive values pass unscaled.
    for (int c = 0; c < 6; ++c) {
        nchw.insert(nchw.end(), {-1, 2});
        expected.insert(expected.end(), {-0.1 * (c + 1), 2});
    }
    // NC4HW4 with six channels also checks the second, half-used block.
    for (auto format : {fb::MNN_DATA_FORMAT_NCHW, NC4HW4}) {
        // The same lists serve both formats because run() fills the input and reads the output in
        // plain order.
        auto r = runOp(fb::OpType_PReLU, {{{1, 6, 1, 2}, nchw, fb::DataType_DT_FLOAT, format}}, prelu(slopes));
        ASSERT_EQ(r.code, NO_ERROR);
        expectValues(r.values, expected, "PReLU");
    }
    // NHWC [1, 2, 1, 3]: channels are the last extent.
    auto r = runOp(fb::OpType_PReLU, {{{1, 2, 1, 3}, {-1, -1, -1, 4, -2, 5}, fb::DataType_DT_FLOAT, NHWC}},
                   prelu({1.f, 2.f, 3.f}));
    // Slopes 1, 2 and 3 follow the last extent. The first position gives -1, -2, -3; in the second
    // only the middle value is negative, and -2 times slope 2 is -4.
    ASSERT_EQ(r.code, NO_ERROR);
    expectValues(r.values, {-1, -2, -3, 4, -4, 5}, "PReLU NHWC");
    // One slope applies to every channel.
    r = runOp(fb::OpType_PReLU, {{{1, 2, 1, 1}, {-4, 4}}}, prelu({0.25f}));
    expectValues(r.values, {-1, 4}, "PReLU with one slope");
    // More channels than slopes cannot run.
    EXPECT_EQ(runOp(fb::OpType_PReLU, {{{1, 4, 1, 1}, {1, 2, 3, 4}}}, prelu({1.f, 2.f})).code, COMPUTE_SIZE_ERROR);
}

// ---- BinaryOp ----

TEST(ElementwiseBinary, FloatOperations) {
    using namespace fb;
    struct Case {
        int op;
        std::vector<double> a, b, out;
    };
    // The first four pairs are the sign combinations of 7 and 3, where the rounding rules part.
    // For -7 and 3 the quotient -2.33 floors to -3, so FLOORMOD is -7 + 9 = 2, while fmod
    // truncates the quotient to -2 and leaves -7 + 6 = -1. The pair 5.5 and 2 checks a fraction.
    const std::vector<double> a = {-7, 7, -7, 7, 5.5}, b = {3, -3, -3, 3, 2};
    const Case cases[] = {
        {BinaryOpOperation_ADD, a, b, {-4, 4, -10, 10, 7.5}},
        {BinaryOpOperation_SUB, a, b, {-10, 10, -4, 4, 3.5}},
        {BinaryOpOperation_MUL, a, b, {-21, -21, 21, 21, 11}},
        {BinaryOpOperation_REALDIV, a, b, {-7 / 3., -7 / 3., 7 / 3., 7 / 3., 2.75}},
        {BinaryOpOperation_MINIMUM, a, b, {-7, -3, -7, 3, 2}},
        {BinaryOpOperation_MAXIMUM, a, b, {3, 7, -3, 7, 5.5}},
        {BinaryOpOperation_SquaredDifference, a, b, {100, 100, 16, 16, 12.25}},
        {BinaryOpOperation_FLOORDIV, a, b, {-3, -3, 2, 2, 2}},
        // FLOORMOD takes the divisor's sign, MOD (fmod) the dividend's.
        {BinaryOpOperation_FLOORMOD, a, b, {2, -2, -1, 1, 1.5}},
        {BinaryOpOperation_MOD, a, b, {-1, 1, -1, 1, 1.5}},
        {BinaryOpOperation_POW, {2, 4, 0, 9, -8}, {0.5, -0.5, 0, 2, 1 / 3.}, {1.41421356, 0.5, 1, 81, kNaN}},
        {BinaryOpOperation_ATAN2, {1, -1, 0}, {-1, -1, 1}, {2.35619449, -2.35619449, 0}},
        {BinaryOpOperation_FLOORDIV, {1, -1}, {0, 0}, {kInf, -kInf}},
    };
    for (auto& c : cases) {
        // Both operands use the length of a, so a row's two lists must be equally long.
        int n = int(c.a.size());
        auto r = runOp(OpType_BinaryOp, {{{n}, c.a}, {{n}, c.b}}, binaryParam(c.op));
        ASSERT_EQ(r.code, NO_ERROR) << binaryName(c.op);
        EXPECT_EQ(r.type, halide_type_of<float>());
        expectValues(r.values, c.out, binaryName(c.op));
    }
}

// Comparisons give int32 0/1 and follow IEEE: -0 equals 0, NaN equals nothing.
TEST(ElementwiseBinary, ComparisonsGiveInt32) {
    using namespace fb;
    // The second pair sets 0 against -0.0 and the third NaN against NaN. For the NaN pair only
    // NOTEQUAL gives 1; every other comparison gives 0, LESS_EQUAL and GREATER_EQUAL included.
    const std::vector<double> a = {-1, 0, kNaN, -1, 1, -3}, b = {-2, -0.0, kNaN, 1, -1, -2};
    const std::pair<int, std::vector<double>> cases[] = {
        {BinaryOpOperation_LESS, {0, 0, 0, 1, 0, 1}},       {BinaryOpOperation_LESS_EQUAL, {0, 1, 0, 1, 0, 1}},
        {BinaryOpOperation_GREATER, {1, 0, 0, 0, 1, 0}},    {BinaryOpOperation_GREATER_EQUAL, {1, 1, 0, 0, 1, 0}},
        {BinaryOpOperation_EQUAL, {0, 1, 0, 0, 0, 0}},      {BinaryOpOperation_NOTEQUAL, {1, 0, 1, 1, 1, 1}},
    };
    for (auto& [op, expected] : cases) {
        auto r = runOp(OpType_BinaryOp, {{{6}, a}, {{6}, b}}, binaryParam(op));
        ASSERT_EQ(r.code, NO_ERROR) << binaryName(op);
        EXPECT_EQ(r.type, halide_type_of<int32_t>());
        EXPECT_EQ(r.values, expected) << binaryName(op);
        // Integer operands go through the same six operations, but only the output type is checked
        // here. The values are checked once, for LESS, after the loop.
        auto ints = runOp(OpType_BinaryOp, {{{3}, {-1, 2, 5}, I32}, {{3}, {-2, 2, 7}, I32}}, binaryParam(op));
        EXPECT_EQ(ints.type, halide_type_of<int32_t>());
    }
    // Of the pairs -1 and -2, 2 and 2, 5 and 7, only the last is strictly less.
    auto r = runOp(OpType_BinaryOp, {{{3}, {-1, 2, 5}, I32}, {{3}, {-2, 2, 7}, I32}}, binaryParam(BinaryOpOperation_LESS));
    EXPECT_EQ(r.values, (std::vector<double>{0, 0, 1}));
}

TEST(ElementwiseBinary, Int32Operations) {
    using namespace fb;
    struct Case {
        int op;
        std::vector<double> a, b, out;
    };
    // The same sign combinations as in the float test, but the two remainder operations trade
    // places: on int32 FLOORMOD gives -1 for -7 and 3 and MOD gives 2, the reverse of the float
    // results. Sharing one expectation table between the types would therefore be wrong.
    const std::vector<double> a = {-7, 7, -7, 7}, b = {3, -3, -3, 3};
    const Case cases[] = {
        {BinaryOpOperation_ADD, {2147483647, -3}, {1, 5}, {-2147483648.0, 2}},
        {BinaryOpOperation_SUB, a, b, {-10, 10, -4, 4}},
        {BinaryOpOperation_MUL, {65536, -3}, {65536, 5}, {0, -15}},
        {BinaryOpOperation_MINIMUM, a, b, {-7, -3, -7, 3}},
        {BinaryOpOperation_MAXIMUM, a, b, {3, 7, -3, 7}},
        {BinaryOpOperation_SquaredDifference, {1, 5}, {4, -5}, {9, 100}},
        // REALDIV truncates; FLOORDIV floors.
        {BinaryOpOperation_REALDIV, a, b, {-2, -2, 2, 2}},
        {BinaryOpOperation_FLOORDIV, a, b, {-3, -3, 2, 2}},
        // MNN's int FLOORMOD truncates (x - (x / y) * y): the dividend's sign. MOD takes the divisor's.
        {BinaryOpOperation_FLOORMOD, a, b, {-1, 1, -1, 1}},
        {BinaryOpOperation_MOD, a, b, {2, -2, -1, 1}},
        {BinaryOpOperation_POW, {2, 3, -2, 5}, {3, 2, 3, -1}, {8, 9, -8, 0}},
        {BinaryOpOperation_LOGICALOR, {0, 2, 3, 0}, {0, 0, 3, 5}, {0, 1, 1, 1}},
        // LOGICALXOR tests the bitwise xor: 2 and 3 differ.
        {BinaryOpOperation_LOGICALXOR, {0, 2, 3, 2}, {0, 0, 3, 3}, {0, 1, 0, 1}},
        {BinaryOpOperation_BITWISE_AND, {12, -1}, {10, 6}, {8, 6}},
        {BinaryOpOperation_BITWISE_OR, {12, 1}, {10, 6}, {14, 7}},
        {BinaryOpOperation_BITWISE_XOR, {12, -1}, {10, 0}, {6, -1}},
        {BinaryOpOperation_LEFTSHIFT, {1, -1, 3}, {3, 2, 31}, {8, -4, -2147483648.0}},
        {BinaryOpOperation_RIGHTSHIFT, {16, -16, 3}, {3, 2, 1}, {2, -4, 1}},
    };
    // Results are compared exactly, which matters for the wrapping rows: 2147483647 + 1 is
    // -2147483648, 65536 * 65536 is 2^32 and leaves 0, and 3 shifted left by 31 keeps only the top
    // bit, again -2147483648. The right shift keeps the sign, so -16 by 2 is -4.
    for (auto& c : cases) {
        int n = int(c.a.size());
        auto r = runOp(OpType_BinaryOp, {{{n}, c.a, I32}, {{n}, c.b, I32}}, binaryParam(c.op));
        ASSERT_EQ(r.code, NO_ERROR) << binaryName(c.op);
        EXPECT_EQ(r.type, halide_type_of<int32_t>());
        EXPECT_EQ(r.values, c.out) << binaryName(c.op);
    }
}

TEST(ElementwiseBinary, ActivationTypeOneFusesRelu) {
    // The ReLU applies to the sum and not to the inputs: -1 + 0.5 = -0.5 becomes 0, while 2 + 0.5
    // stays 2.5. The one-element second operand is broadcast at the same time.
    auto r = runOp(fb::OpType_BinaryOp, {{{4}, {-1, 2, -3, 4}}, {{1}, {0.5}}}, binaryParam(fb::BinaryOpOperation_ADD, 1));
    expectValues(r.values, {0, 2.5, 0, 4.5}, "float");
    // The same fusion on int32: the differences -2, 1, -4 and 3 become 0, 1, 0 and 3.
    r = runOp(fb::OpType_BinaryOp, {{{4}, {-1, 2, -3, 4}, I32}, {{1}, {1}, I32}}, binaryParam(fb::BinaryOpOperation_SUB, 1));
    EXPECT_EQ(r.values, (std::vector<double>{0, 1, 0, 3}));
}

namespace {
// Numpy broadcasting by multi-index, the reference for the shapes below.
std::vector<double> broadcastAdd(const std::vector<int>& outDims, const Operand& a, const Operand& b) {
    size_t total = 1;
    // An extent of 0 makes the total 0, so the loop below does not run and the reference for an
    // empty shape is an empty list.
    for (int d : outDims) total *= d;
    auto at = [&](const Operand& x, const std::vector<int>& index) {
        // skip lines the operand's axes up with the last axes of the output, so x must not have
        // more dimensions than outDims. With output {2, 4, 3} and index {1, 2, 0}, an operand {4,
        // 1} has skip 1 and offset 2; an operand {2, 1, 3} has skip 0 and offset 3. Axes of extent
        // 1 always read element 0.
        size_t offset = 0, skip = outDims.size() - x.dims.size();
        for (size_t i = 0; i < x.dims.size(); ++i) offset = offset * x.dims[i] + (x.dims[i] == 1 ? 0 : index[skip + i]);
        return x.values[offset];
    };
    std::vector<double> out(total);
    std::vector<int> index(outDims.size(), 0);
    for (size_t n = 0; n < total; ++n) {
        out[n] = at(a, index) + at(b, index);
        // Steps the index like an odometer: the last axis advances, and an axis that reaches its
        // extent returns to 0 and carries into the one before. In {2, 4, 3}, {0, 0, 2} is followed
        // by {0, 1, 0}. The loop stops at the first axis that does not wrap.
        for (int d = int(outDims.size()) - 1; d >= 0 && ++index[d] == outDims[d]; --d) index[d] = 0;
    }
    return out;
}

// Fills an operand with scale, 2 * scale, 3 * scale and so on, so ramp({3}, 10) holds 10, 20, 30.
// Counting from 1 keeps zeros out for a nonzero scale, and the elements of one operand all differ,
// so a wrongly broadcast index changes the sum.
Operand ramp(std::vector<int> dims, double scale, fb::MNN_DATA_FORMAT format = fb::MNN_DATA_FORMAT_NCHW) {
    size_t n = 1;
    for (int d : dims) n *= d;
    Operand o{dims, {}, fb::DataType_DT_FLOAT, format};
    for (size_t i = 0; i < n; ++i) o.values.push_back(scale * (double(i) + 1));
    return o;
}
}  // namespace

// Shapes as MNN's shape computer broadcasts them; the output takes the layout of the input
// with more dimensions (input 0 on a tie). NC4HW4 inputs are read in place when their
// channels line up with the output's, through NCHW otherwise.
TEST(ElementwiseBinary, BroadcastsShapesAndLayoutsLikeMNN) {
    struct Case {
        const char* name;
        Operand a, b;
        std::vector<int> dims;
        Layout layout;
    };
    // The packed cases use 3, 5, 6 or 7 channels in the output, none a multiple of four, so the
    // last block always has padding lanes. Six channels, for instance, fill one block and half of
    // a second. A plain and a packed input of equal rank appear in both orders, since input 0
    // decides the layout on a tie.
    const Case cases[] = {
        {"rank difference", ramp({2, 1, 3}, 1), ramp({4, 1}, 10), {2, 4, 3}, Layout::NCHW},
        {"scalar", ramp({1}, 100), ramp({2, 3}, 1), {2, 3}, Layout::NCHW},
        {"both sides broadcast", ramp({3, 1, 5}, 1), ramp({1, 4, 1}, 10), {3, 4, 5}, Layout::NCHW},
        {"one element each", ramp({1, 1}, 1), ramp({1}, 10), {1, 1}, Layout::NCHW},
        {"NHWC keeps its extents", ramp({1, 2, 2, 3}, 1, NHWC), ramp({3}, 10), {1, 2, 2, 3}, Layout::NHWC},
        {"wider input decides the layout", ramp({3}, 10), ramp({1, 2, 2, 3}, 1, NHWC), {1, 2, 2, 3}, Layout::NHWC},
        {"packed residual", ramp({2, 6, 2, 3}, 1, NC4HW4), ramp({2, 6, 2, 3}, -0.5, NC4HW4), {2, 6, 2, 3}, Layout::NC4HW4},
        {"packed channel scale", ramp({2, 6, 3, 5}, 1, NC4HW4), ramp({1, 6, 1, 1}, 10, NC4HW4), {2, 6, 3, 5}, Layout::NC4HW4},
        {"packed channel scale, other side", ramp({2, 7, 1, 1}, 10, NC4HW4), ramp({2, 7, 3, 2}, 1, NC4HW4), {2, 7, 3, 2},
         Layout::NC4HW4},
        {"packed with a scalar", ramp({1, 5, 2, 2}, 1, NC4HW4), ramp({1, 1, 1, 1}, 100), {1, 5, 2, 2}, Layout::NC4HW4},
        {"packed against plain channels", ramp({2, 3, 2, 2}, 1, NC4HW4), ramp({1, 3, 1, 1}, 100), {2, 3, 2, 2},
         Layout::NC4HW4},
        {"plain against packed, equal ranks", ramp({1, 3, 1, 1}, 100), ramp({2, 3, 2, 2}, 1, NC4HW4), {2, 3, 2, 2},
         Layout::NCHW},
        {"packed spatial map", ramp({1, 1, 2, 3}, 100, NC4HW4), ramp({1, 5, 2, 3}, 1, NC4HW4), {1, 5, 2, 3},
         Layout::NC4HW4},
        {"empty", ramp({0, 3}, 1), ramp({1, 3}, 1), {0, 3}, Layout::NCHW},
    };
    for (auto& c : cases) {
        auto r = runOp(fb::OpType_BinaryOp, {c.a, c.b}, binaryParam(fb::BinaryOpOperation_ADD));
        ASSERT_EQ(r.code, NO_ERROR) << c.name;
        EXPECT_EQ(r.dims, c.dims) << c.name;
        EXPECT_EQ(r.layout, c.layout) << c.name;
        // The reference works on extents alone and knows nothing of layouts. This holds for the
        // NHWC cases too, because their dims and values are both listed in NHWC order.
        expectValues(r.values, broadcastAdd(c.dims, c.a, c.b), c.name);
    }
}

// These models load and are refused only when run, with the code telling why: COMPUTE_SIZE_ERROR
// when no output shape can be worked out, NOT_SUPPORT when the shape is fine but the operation
// does not exist for the element type. Parameters that are refused at load are tested in
// ElementwiseFactories.
TEST(ElementwiseBinary, RefusesWhatMNNCannotRun) {
    using namespace fb;
    // Extents that do not broadcast, and mixed element types: no shape.
    EXPECT_EQ(runOp(OpType_BinaryOp, {ramp({2, 3}, 1), ramp({3, 2}, 1)}, binaryParam(BinaryOpOperation_ADD)).code,
              COMPUTE_SIZE_ERROR);
    EXPECT_EQ(runOp(OpType_BinaryOp, {{{2}, {1, 2}}, {{2}, {1, 2}, I32}}, binaryParam(BinaryOpOperation_ADD)).code,
              COMPUTE_SIZE_ERROR);
    // Operations MNN implements for one element type only.
    EXPECT_EQ(runOp(OpType_BinaryOp, {{{2}, {1, 0}}, {{2}, {0, 0}}}, binaryParam(BinaryOpOperation_LOGICALOR)).code,
              NOT_SUPPORT);
    EXPECT_EQ(runOp(OpType_BinaryOp, {{{2}, {1, 0}, I32}, {{2}, {2, 2}, I32}}, binaryParam(BinaryOpOperation_ATAN2)).code,
              NOT_SUPPORT);
}

// ---- Eltwise ----

TEST(ElementwiseEltwise, FoldsEveryInput) {
    using namespace fb;
    // An empty coefficient list is written as an absent field, not as a vector of length zero. The
    // inner lambda copies both arguments because it runs after this one has returned.
    auto eltwise = [](EltwiseType type, std::vector<float> coeff = {}) {
        return [=](flatbuffers::FlatBufferBuilder& f) {
            return Param{OpParameter_Eltwise, CreateEltwiseDirect(f, type, coeff.empty() ? nullptr : &coeff).Union()};
        };
    };
    std::vector<Operand> in = {{{1, 3}, {1, -2, 3}}, {{1, 3}, {4, 5, -6}}, {{1, 3}, {-1, 2, 2}}};
    struct Case {
        const char* name;
        ParamFn param;
        std::vector<double> out;
    };
    // The inputs are folded from left to right. For the first element SUB gives 1 - 4 - (-1) = -2,
    // and the weighted SUM gives 2 * 1 - 1 * 4 + 0.5 * (-1) = -2.5.
    const Case cases[] = {
        {"SUM", eltwise(EltwiseType_SUM), {4, 5, -1}},
        {"PROD", eltwise(EltwiseType_PROD), {-4, -20, -36}},
        {"MAXIMUM", eltwise(EltwiseType_MAXIMUM), {4, 5, 3}},
        {"SUB", eltwise(EltwiseType_SUB), {-2, -9, 7}},
        {"weighted SUM", eltwise(EltwiseType_SUM, {2, -1, 0.5}), {-2.5, -8, 13}},
        {"coefficients [1, 0] pass input 0", eltwise(EltwiseType_PROD, {1, 0}), {1, -2, 3}},
    };
    for (auto& c : cases) {
        // Two coefficients need two inputs, so this case drops the third. The choice hangs on the
        // text of the case's name: renamed without "[1, 0]", it would be given all three inputs.
        auto inputs = std::string(c.name).find("[1, 0]") != std::string::npos ? std::vector<Operand>(in.begin(), in.begin() + 2) : in;
        auto r = runOp(OpType_Eltwise, inputs, c.param);
        ASSERT_EQ(r.code, NO_ERROR) << c.name;
        expectValues(r.values, c.out, c.name);
    }
    // Packed inputs of the same shape, padding included.
    auto r = runOp(OpType_Eltwise, {ramp({1, 5, 1, 2}, 1, NC4HW4), ramp({1, 5, 1, 2}, 2, NC4HW4)}, eltwise(EltwiseType_SUM));
    // Five channels put a single used lane in the second block. The ramps have scales 1 and 2, so
    // element i of the sum is 3 * (i + 1), from 3 to 30.
    EXPECT_EQ(r.layout, Layout::NC4HW4);
    expectValues(r.values, doubles({3, 6, 9, 12, 15, 18, 21, 24, 27, 30}), "packed SUM");
    // Eltwise wants equal shapes. BinaryOp would broadcast {1, 3} and {3, 1} to {3, 3}; here the
    // same pair has no output shape.
    EXPECT_EQ(runOp(OpType_Eltwise, {ramp({1, 3}, 1), ramp({3, 1}, 1)}, eltwise(EltwiseType_SUM)).code, COMPUTE_SIZE_ERROR);
}

// ---- Select ----

TEST(ElementwiseSelect, PicksAndBroadcasts) {
    // The condition has one value per row: 1 takes row 0 from input 1, giving 1, 2, 3, and 0 takes
    // row 1 from input 2. That input has a single row, repeated for both, so the result is -1, -2,
    // -3.
    auto r = runOp(fb::OpType_Select, {{{2, 1}, {1, 0}, I32}, ramp({2, 3}, 1), ramp({1, 3}, -1)});
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.dims, (std::vector<int>{2, 3}));
    EXPECT_EQ(r.values, (std::vector<double>{1, 2, 3, -1, -2, -3}));
    // A one-element condition decides for the whole tensor; 0 takes everything from input 2.
    r = runOp(fb::OpType_Select, {{{1}, {0}, I32}, ramp({2, 2}, 1), ramp({2, 2}, -1)});
    EXPECT_EQ(r.values, (std::vector<double>{-1, -2, -3, -4}));
    // A float condition is read as bits: -0.0 is true, as in MNN.
    r = runOp(fb::OpType_Select, {{{4}, {0, -0.0, 0.5, 1}}, ramp({4}, 1), ramp({4}, -1)});
    // -0.0 equals 0 as a float but has its sign bit set, so only the first element, with all bits
    // clear, is taken from input 2.
    EXPECT_EQ(r.values, (std::vector<double>{-1, 2, 3, 4}));
    // With int32 data the output is int32 as well, and the one-element input 2 supplies the 9
    // where the condition is 0.
    r = runOp(fb::OpType_Select, {{{3}, {1, 0, 1}, I32}, {{3}, {1, 2, 3}, I32}, {{1}, {9}, I32}});
    EXPECT_EQ(r.type, halide_type_of<int32_t>());
    EXPECT_EQ(r.values, (std::vector<double>{1, 9, 3}));
}

// ---- Cast ----

TEST(ElementwiseCast, ConvertsAsMNNDoesOnX86) {
    using namespace fb;
    auto F32 = DataType_DT_FLOAT, U8 = DataType_DT_UINT8, I8 = DataType_DT_INT8;
    // The requested type and the type of the output tensor are separate fields because they can
    // differ: a cast to int64 or bool yields an int32 tensor, and a cast to double yields a float
    // one.
    struct Case {
        const char* name;
        Operand in;
        DataType to;
        halide_type_t type;
        std::vector<double> out;
    };
    // Narrowing goes through int32 and keeps the low 8 bits. 300 is 256 + 44 and gives 44; -2.7
    // truncates to -2, which is 254 as uint8; 200 reads as -56 in int8. 3e9 does not fit an int32
    // and becomes INT32_MIN, whose low 8 bits are 0.
    const std::vector<double> f = {-2.7, 2.7, 3e9, -3e9, 300, -1, 200, -0.0, 0};
    const Case cases[] = {
        // Truncation; out of range becomes INT32_MIN; narrow types keep the low bits of that.
        {"float to int32", {{9}, f}, DataType_DT_INT32, halide_type_of<int32_t>(),
         {-2, 2, -2147483648.0, -2147483648.0, 300, -1, 200, 0, 0}},
        {"float to int64 (held as int32)", {{2}, {-2.7, 5}}, DataType_DT_INT64, halide_type_of<int32_t>(), {-2, 5}},
        {"float to uint8", {{9}, f}, U8, halide_type_of<uint8_t>(), {254, 2, 0, 0, 44, 255, 200, 0, 0}},
        {"float to int8", {{9}, f}, I8, halide_type_of<int8_t>(), {-2, 2, 0, 0, 44, -1, -56, 0, 0}},
        // BOOL from 4-byte types tests the bits (-0.0 is true); from 1-byte types it widens.
        {"float to bool", {{9}, f}, DataType_DT_BOOL, halide_type_of<int32_t>(), {1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {"int32 to bool", {{3}, {300, -1, 0}, I32}, DataType_DT_BOOL, halide_type_of<int32_t>(), {1, 1, 0}},
        {"uint8 to bool", {{3}, {3, 0, 255}, U8}, DataType_DT_BOOL, halide_type_of<int32_t>(), {3, 0, 255}},
        {"int32 to float", {{3}, {16777217, -3, 0}, I32}, F32, halide_type_of<float>(), {16777216, -3, 0}},
        {"int32 to uint8", {{3}, {300, -1, 7}, I32}, U8, halide_type_of<uint8_t>(), {44, 255, 7}},
        {"int32 to int8", {{2}, {200, -1}, I32}, I8, halide_type_of<int8_t>(), {-56, -1}},
        {"uint8 to float", {{2}, {255, 1}, U8}, F32, halide_type_of<float>(), {255, 1}},
        {"int8 to float", {{2}, {-128, 1}, I8}, F32, halide_type_of<float>(), {-128, 1}},
        {"int8 to uint8", {{2}, {-1, 3}, I8}, U8, halide_type_of<uint8_t>(), {255, 3}},
        {"uint8 to int32", {{2}, {255, 1}, U8}, I32, halide_type_of<int32_t>(), {255, 1}},
        {"int8 to int32", {{2}, {-128, 1}, I8}, I32, halide_type_of<int32_t>(), {-128, 1}},
        {"same type copies", {{2}, {1.5, -2}}, DataType_DT_DOUBLE, halide_type_of<float>(), {1.5, -2}},
        // A type MNN cannot hold leaves the input's: a copy.
        {"float to half", {{2}, {1.5, -2}}, DataType_DT_HALF, halide_type_of<float>(), {1.5, -2}},
    };
    for (auto& c : cases) {
        auto to = c.to;
        auto r = runOp(OpType_Cast, {c.in}, [to](flatbuffers::FlatBufferBuilder& fb) {
            // The source type in the table stays DT_INVALID in every case, so the conversion has
            // to be chosen from the input tensor's own type.
            return Param{OpParameter_CastParam, CreateCastParam(fb, DataType_DT_INVALID, to).Union()};
        });
        ASSERT_EQ(r.code, NO_ERROR) << c.name;
        EXPECT_EQ(r.type, c.type) << c.name;
        EXPECT_EQ(r.values, c.out) << c.name;
    }
    // Conversions MNN's CPU backend has no kernel for.
    for (auto [from, to] : {std::pair{U8, I8}, std::pair{F32, DataType_DT_INT16}}) {
        // The capture is written "to = to" because C++17 does not let a lambda capture a
        // structured binding by its plain name.
        auto r = runOp(OpType_Cast, {{{2}, {1, 2}, from}}, [to = to](flatbuffers::FlatBufferBuilder& fb) {
            return Param{OpParameter_CastParam, CreateCastParam(fb, DataType_DT_INVALID, to).Union()};
        });
        EXPECT_EQ(r.code, NOT_SUPPORT);
    }
}

// ---- parameter validation ----

TEST(ElementwiseFactories, RejectMissingOrInvalidParameters) {
    using namespace fb;
    // Takes an int so that a number outside the enum can be written into the model.
    auto unaryOf = [](int op) {
        return [op](flatbuffers::FlatBufferBuilder& f) {
            return Param{OpParameter_UnaryOp, CreateUnaryOp(f, static_cast<UnaryOpOperation>(op)).Union()};
        };
    };
    // The count is passed apart from the slopes so that the table can claim more slopes than it
    // carries, as with a count of 3 and two values.
    auto prelu = [](int count, std::vector<float> slopes) {
        return [=](flatbuffers::FlatBufferBuilder& f) { return Param{OpParameter_PRelu, CreatePReluDirect(f, count, &slopes).Union()}; };
    };
    // Unlike the helper in the Eltwise test, an empty list is written here as a present vector of
    // length zero.
    auto eltwise = [](EltwiseType type, std::vector<float> coeff) {
        return [=](flatbuffers::FlatBufferBuilder& f) { return Param{OpParameter_Eltwise, CreateEltwiseDirect(f, type, &coeff).Union()}; };
    };
    // A well-formed table stored under its correct tag, Relu, but attached to an op that needs
    // another kind. An op's factory has to look at the tag before it reads the parameters.
    auto wrongTable = [](flatbuffers::FlatBufferBuilder& f) { return Param{OpParameter_Relu, CreateRelu(f, 0.f).Union()}; };
    struct Case {
        const char* name;
        OpType type;
        int inputs;
        ParamFn param;
    };
    const Case cases[] = {
        {"UnaryOp without parameters", OpType_UnaryOp, 1, nullptr},
        {"UnaryOp with another op's table", OpType_UnaryOp, 1, wrongTable},
        {"unknown unary operation", OpType_UnaryOp, 1, unaryOf(35)},
        {"BinaryOp without parameters", OpType_BinaryOp, 2, nullptr},
        {"DIV, which MNN's CPU backend lacks", OpType_BinaryOp, 2, binaryParam(BinaryOpOperation_DIV)},
        {"MAX_TEMP", OpType_BinaryOp, 2, binaryParam(BinaryOpOperation_MAX_TEMP)},
        {"binary operation 18", OpType_BinaryOp, 2, binaryParam(18)},
        {"binary operation 99", OpType_BinaryOp, 2, binaryParam(99)},
        {"BinaryOp with one input", OpType_BinaryOp, 1, binaryParam(BinaryOpOperation_ADD)},
        {"PReLU without parameters", OpType_PReLU, 1, nullptr},
        {"PReLU slopeCount above the slopes", OpType_PReLU, 1, prelu(3, {1, 2})},
        {"PReLU without slopes", OpType_PReLU, 1, prelu(0, {})},
        {"ELU without parameters", OpType_ELU, 1, nullptr},
        {"Selu without parameters", OpType_Selu, 1, nullptr},
        {"Eltwise without parameters", OpType_Eltwise, 2, nullptr},
        {"Eltwise with one input", OpType_Eltwise, 1, eltwise(EltwiseType_SUM, {})},
        {"Eltwise coefficients on PROD", OpType_Eltwise, 2, eltwise(EltwiseType_PROD, {2, 1})},
        {"Eltwise coefficients that do not match the inputs", OpType_Eltwise, 3, eltwise(EltwiseType_SUM, {1, 1})},
        {"Cast without parameters", OpType_Cast, 1, nullptr},
        {"Select with two inputs", OpType_Select, 2, nullptr},
    };
    for (auto& c : cases) {
        // All inputs are alike, two floats, as only their number matters. The model is never run,
        // so the values are not used.
        std::vector<Operand> inputs(c.inputs, Operand{{2}, {1, 2}});
        // Refusal has to happen at load: a model that loads and then fails in runSession does not
        // pass this test.
        EXPECT_FALSE(load(oneOpModel(c.type, inputs, c.param))) << c.name;
    }
}

// ---- the loops built per instruction set ----

namespace {
// Agreement between two builds of the same loop, with a base slack of 1e-5 where expectValues has
// 1e-6, as fused multiply-add rounds differently from separate steps. Matching NaNs count as
// equal. A NaN against a finite number fails, because the last comparison is then false.
bool sameValue(double got, double want) {
    if (std::isnan(want)) return std::isnan(got);
    if (std::isinf(want)) return got == want;
    return std::fabs(got - want) <= 1e-5 + 1e-5 * std::fabs(want);
}
}  // namespace

// The AVX2 loops (FMA included) against the baseline ones, every operation and row kind,
// on lengths that leave a vector remainder.
TEST(ElementwiseLoops, InstructionSetsAgree) {
    using namespace elementwise;
    auto avx2 = avx2Loops();
    if (!avx2) GTEST_SKIP() << "no AVX2 on this CPU";
    auto& base = baselineLoops();
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The range reaches below zero and beyond 1, so operations such as SQRT, LOG and ASIN can get
    // inputs outside their domain. Both builds must then give NaN.
    std::uniform_real_distribution<float> real(-3, 3);
    std::uniform_int_distribution<int32_t> integer(-20, 20);
    // An AVX2 register holds 8 floats or int32s, and 44 = 5 * 8 + 4, so five full vectors are
    // followed by a remainder of four elements.
    const size_t n = 44;
    std::vector<float> x(n), y(n), got(n), want(n);
    std::vector<int32_t> i(n), j(n), gotInt(n), wantInt(n);
    for (size_t k = 0; k < n; ++k) {
        x[k] = real(rng), y[k] = real(rng);
        i[k] = integer(rng), j[k] = integer(rng);
    }
    // Walks the enum's whole range, so an operation added within it is compared without a change
    // here. The baseline result is the reference and the AVX2 one is measured against it.
    for (int op = fb::UnaryOpOperation_MIN; op <= fb::UnaryOpOperation_MAX; ++op) {
        auto unary = static_cast<fb::UnaryOpOperation>(op);
        base.unary(unary, x.data(), want.data(), n);
        avx2->unary(unary, x.data(), got.data(), n);
        for (size_t k = 0; k < n; ++k) EXPECT_PRED2(sameValue, got[k], want[k]) << unaryName(unary) << " at " << x[k];
    }
    // The Clip bounds -1 and 2 lie inside the input range of -3 to 3, so values can fall below,
    // between and above them.
    const Activation activations[] = {{Activation::LeakyRelu, 0.f, 0.f},
                                      {Activation::LeakyRelu, 0.2f, 0.f},
                                      {Activation::Clip, -1.f, 2.f},
                                      {Activation::ExponentialLinear, 1.5f, 0.7f}};
    for (auto& act : activations) {
        base.activation(act, x.data(), want.data(), n);
        avx2->activation(act, x.data(), got.data(), n);
        for (size_t k = 0; k < n; ++k) EXPECT_PRED2(sameValue, got[k], want[k]) << "activation " << act.kind;
    }
    const Row rows[] = {Row::Both, Row::AScalar, Row::BScalar, Row::BothScalar, Row::AQuad, Row::BQuad};
    // The numbering has gaps, 18 for one, so the baseline's refusal of a number skips it. Once the
    // baseline offers an operation, the AVX2 set must offer it too; that check is fatal because
    // the function pointers in a are called next.
    for (int op = 0; op <= fb::BinaryOpOperation_MAX; ++op) {
        BinaryFns b, a;
        if (!base.binary(op, b)) continue;
        ASSERT_TRUE(avx2->binary(op, a));
        for (Row row : rows)
            for (int relu = 0; relu < 2; ++relu) {
                // The first index is the plain version and the second the one with ReLU. A null
                // pointer means there is no version for this element type. Only the baseline's
                // pointer is tested, so both sets must fill the same slots.
                if (b.onFloat[relu]) {
                    b.onFloat[relu](x.data(), y.data(), want.data(), n, row);
                    a.onFloat[relu](x.data(), y.data(), got.data(), n, row);
                    for (size_t k = 0; k < n; ++k) {
                        // Comparisons write int32 0 or 1 into the float buffer. Read as a float,
                        // the bits of integer 1 are about 1.4e-45, which the tolerance could not
                        // tell from 0, so the results are read as the integers they are.
                        double g = b.comparison ? reinterpret_cast<int32_t*>(got.data())[k] : got[k];
                        double w = b.comparison ? reinterpret_cast<int32_t*>(want.data())[k] : want[k];
                        EXPECT_PRED2(sameValue, g, w) << binaryName(op) << " float, row " << int(row);
                    }
                }
                if (b.onInt[relu]) {
                    b.onInt[relu](i.data(), j.data(), wantInt.data(), n, row);
                    a.onInt[relu](i.data(), j.data(), gotInt.data(), n, row);
                    // Integer results involve no rounding, so the whole buffers must match
                    // exactly.
                    EXPECT_EQ(gotInt, wantInt) << binaryName(op) << " int32, row " << int(row);
                }
            }
    }
}
