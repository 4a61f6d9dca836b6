// The Convolution2D ops end to end through MNN::Interpreter: MNN's size and padding rules,
// the op families, weights from inputs, parameter checks and quantized weights.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include <cstring>

#include "conv_reference.hpp"
#include "ops/quantized_weights.hpp"
#include "test_models.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

// Plain values from which writeConv builds the op. An empty vector means that the field is left
// out of the model, which the rejection tests use to drop the weights or the bias.
struct ConvParams {
    fb::OpType type = fb::OpType_Convolution;
    int kernelY = 3, kernelX = 3, strideY = 1, strideX = 1, dilateY = 1, dilateX = 1, padY = 0, padX = 0;
    fb::PadMode padMode = fb::PadMode_CAFFE;
    int group = 1, outputCount = 4, inputCount = 0;
    bool relu = false, relu6 = false, hasOutputShape = false;
    // The four pads are ordered top, left, bottom, right. When they are given, the cases leave
    // padY and padX at 0.
    std::vector<int> pads, outPads;
    std::vector<float> weight, bias;
};

flatbuffers::Offset<fb::Convolution2D> writeConv(flatbuffers::FlatBufferBuilder& fbb, const ConvParams& s,
                                                 flatbuffers::Offset<fb::IDSTQuan> quan = 0) {
    // FlatBuffers cannot nest the building of objects, so the vectors have to be complete before
    // the table that refers to them is started. A zero offset leaves the field absent, which
    // differs from writing an empty vector.
    auto pads = s.pads.empty() ? 0 : fbb.CreateVector(s.pads);
    auto outPads = s.outPads.empty() ? 0 : fbb.CreateVector(s.outPads);
    // The generated function takes x before y, while ConvParams lists y first. The arguments are
    // mostly plain ints, so a swap would compile and show up just in cases that are not square.
    auto common = fb::CreateConvolution2DCommon(fbb, s.padX, s.padY, s.kernelX, s.kernelY, s.strideX, s.strideY,
                                                s.dilateX, s.dilateY, s.padMode, s.group, s.outputCount,
                                                s.inputCount, s.relu, s.relu6, pads, outPads, s.hasOutputShape);
    auto weight = s.weight.empty() ? 0 : fbb.CreateVector(s.weight);
    auto bias = s.bias.empty() ? 0 : fbb.CreateVector(s.bias);
    return fb::CreateConvolution2D(fbb, common, weight, bias, quan);
}

// Where the weights of a test model live.
enum class Weights { InOp, Inputs, InputsWithoutBias };

// x [dims] (+ constants w, b, shape) -> op -> y.
std::vector<uint8_t> convModel(const ConvParams& s, const std::vector<int>& dims, Weights where = Weights::InOp,
                               const std::vector<int>& weightDims = {}, const std::vector<int>& outputShape = {}) {
    NetBuilder b;
    b.input("x", dims);
    std::vector<std::string> inputs = {"x"};
    // Work on a copy, because the weights and bias are cleared below once they have become
    // constants of the net.
    ConvParams op = s;
    if (where != Weights::InOp) {
        b.constant("w", weightDims, s.weight);
        inputs.push_back("w");
        // Without a bias input the values in s.bias are dropped entirely, as the op's own copy is
        // cleared too.
        if (where == Weights::Inputs) {
            b.constant("b", {int(s.bias.size())}, s.bias);
            inputs.push_back("b");
        }
        op.weight.clear();
        op.bias.clear();
    }
    // The shape becomes a one-dimensional int32 constant. Its declared length is fixed at 4, so
    // outputShape must hold exactly four values. It goes last in the input list, after x and any
    // weight inputs.
    if (!outputShape.empty()) {
        const std::vector<int> shapeDims = {4};
        auto blob = fb::CreateBlobDirect(b.fbb, &shapeDims, fb::MNN_DATA_FORMAT_NHWC, fb::DataType_DT_INT32, nullptr,
                                         nullptr, &outputShape);
        b.op(fb::OpType_Const, {}, {"shape"}, fb::OpParameter_Blob, blob.Union());
        inputs.push_back("shape");
    }
    // The parameters come from the stripped copy op. They are written after the other constants
    // are complete, since they share one builder with them.
    auto param = writeConv(b.fbb, op);
    b.op(s.type, inputs, {"y"}, fb::OpParameter_Convolution2D, param.Union());
    return b.finish({"y"});
}

// The shape and values are filled in only after a successful run, so check code before using them.
struct RunResult {
    ErrorCode code = NO_ERROR;
    std::vector<int> shape;
    std::vector<float> values;
};

// Loads the model, creates a session, fills x, runs and reads y back, stopping at the first
// failure. Tests that expect an error can thus use one result, whatever stage refused the model.
RunResult run(const std::vector<uint8_t>& model, const std::vector<float>& input) {
    RunResult r;
    auto net = load(model);
    auto session = net ? net->createSession(cpuConfig()) : nullptr;
    // A model that does not load and a session that cannot be created both end here with the same
    // code. Callers cannot tell the two apart.
    if (!session) {
        r.code = INVALID_VALUE;
        return r;
    }
    fill(net->getSessionInput(session, "x"), input);
    r.code = net->runSession(session);
    // Return before touching the output, which has no meaningful contents after a failed run.
    if (r.code != NO_ERROR) return r;
    auto y = net->getSessionOutput(session, "y");
    r.shape = y->shape();
    r.values = read(y);
    return r;
}

// Multiplies in size_t; an empty list gives 1.
size_t product(const std::vector<int>& dims) {
    size_t n = 1;
    for (int d : dims) n *= d;
    return n;
}

// Fills in random weights and a bias of the size the op type calls for. The type, group, kernel
// and outputCount must be final before the call, since the weight count follows from them. For 9
// inputs, 6 outputs, 3 groups and a 3x3 kernel, a Convolution gets 6 * 3 * 9 = 162 weights. The
// depthwise types get one kernel per output channel, whatever inC is.
ConvParams withWeights(ConvParams s, int inC) {
    const int perGroup = s.type == fb::OpType_Deconvolution ? inC * (s.outputCount / s.group)
                         : s.type == fb::OpType_Convolution ? s.outputCount * (inC / s.group)
                                                            : s.outputCount;
    s.weight = randomValues(size_t(perGroup) * s.kernelY * s.kernelX, 21);
    s.bias = randomValues(s.outputCount, 22);
    return s;
}

// A case: the op, its input, and what MNN computes for the output extents and the padding
// the window starts with (established with MNN 3.0.4 on the same parameters).
struct SizeCase {
    const char* name;
    ConvParams params;
    // Both shapes are in NCHW order.
    std::vector<int> in, out;
    // The padding after the image needs no field: the output extents together with the leading
    // padding fix every window position.
    int padTop, padLeft;
};

// Runs the model on random input and compares it with the plain reference. Pass in s the
// parameters the model was built from, including the weights, because c.params has none. The shape
// is checked first, since the reference is computed for the extents in c.out and not for what the
// model returned.
void expectMatchesReference(const SizeCase& c, const std::vector<uint8_t>& model, const ConvParams& s) {
    auto input = randomValues(product(c.in), 23, 2.f);
    RunResult r = run(model, input);
    // A failing ASSERT returns from this function alone, so the caller's loop still goes on to its
    // next case.
    ASSERT_EQ(r.code, NO_ERROR) << c.name;
    ASSERT_EQ(r.shape, c.out) << c.name;
    RefConv ref{c.in[0], c.in[1], c.in[2], c.in[3], c.out[1], c.out[2], c.out[3], s.kernelY, s.kernelX, s.strideY,
                s.strideX, s.dilateY, s.dilateX, c.padTop, c.padLeft, s.group};
    // relu6 needs both bounds, relu just the lower one, which is why the two conditions overlap.
    if (s.relu || s.relu6) ref.lo = 0;
    if (s.relu6) ref.hi = 6;
    const bool transposed = s.type == fb::OpType_Deconvolution || s.type == fb::OpType_DeconvolutionDepthwise;
    // Depthwise ops count as one group per channel, whatever s.group says. The reference then has
    // inG = outG = 1 and reads one kernel per channel, matching the count from withWeights.
    if (s.type == fb::OpType_ConvolutionDepthwise || s.type == fb::OpType_DeconvolutionDepthwise) ref.group = c.in[1];
    auto expected = transposed ? referenceDeconv(ref, input, s.weight, s.bias) : referenceConv(ref, input, s.weight, s.bias);
    EXPECT_LT(maxRelativeError(r.values, expected), 1e-5) << c.name;
}

// Square kernel, with the same stride and padding along both axes; tweak changes whatever has to
// differ.
ConvParams conv(int k, int stride, int pad, int outputCount, std::vector<int> pads = {}) {
    ConvParams s;
    s.kernelY = s.kernelX = k;
    s.strideY = s.strideX = stride;
    s.padY = s.padX = pad;
    s.outputCount = outputCount;
    s.pads = std::move(pads);
    return s;
}
// Takes the parameters by value and returns the changed copy, so a shared base stays as it was and
// an edit fits inside an initializer list.
template <class F>
ConvParams tweak(ConvParams s, F f) {
    f(s);
    return s;
}

// The expected extents can be checked by hand. In the first case a 3-wide kernel with dilation 2
// spans 5, so the height is (13 + 4 - 5) / 2 + 1 = 7. SAME on height 10 with stride 2 gives 5
// rows, which need 4 * 2 + 3 - 10 = 1 row of padding; half of that rounds down to 0 in front. For
// the window larger than its padded input, (2 + 2 - 5) / 2 truncates to 0 and leaves one row,
// where rounding down would leave none.
TEST(ConvolutionOp, OutputSizeAndPaddingFollowThePadMode) {
    const SizeCase cases[] = {
        {"padX, stride 2, dilation 2", tweak(conv(3, 2, 2, 7), [](ConvParams& s) { s.dilateX = s.dilateY = 2; s.relu6 = true; }),
         {2, 5, 13, 11}, {2, 7, 7, 6}, 2, 2},
        {"explicit pads [top, left, bottom, right]", conv(3, 2, 0, 6, {0, 1, 2, 1}), {1, 3, 8, 9}, {1, 6, 4, 5}, 0, 1},
        {"SAME, stride 2, odd padding goes after", tweak(conv(3, 2, 0, 4), [](ConvParams& s) { s.padMode = fb::PadMode_SAME; }),
         {1, 3, 10, 12}, {1, 4, 5, 6}, 0, 0},
        {"SAME, even kernel", tweak(conv(4, 1, 0, 5), [](ConvParams& s) { s.padMode = fb::PadMode_SAME; }),
         {1, 3, 9, 8}, {1, 5, 9, 8}, 1, 1},
        {"VALID", tweak(conv(3, 2, 0, 4), [](ConvParams& s) { s.padMode = fb::PadMode_VALID; }), {1, 4, 11, 10}, {1, 4, 5, 4}, 0, 0},
        {"padX truncates a window larger than the padded input", conv(5, 2, 1, 3), {1, 2, 2, 3}, {1, 3, 1, 1}, 1, 1},
        {"rectangular kernel, stride along y only",
         tweak(conv(1, 1, 0, 5, {1, 0, 1, 1}), [](ConvParams& s) { s.kernelY = 3; s.kernelX = 2; s.strideY = 2; }),
         {1, 6, 9, 12}, {1, 5, 5, 12}, 1, 0},
        {"relu, 1x1", tweak(conv(1, 1, 0, 9), [](ConvParams& s) { s.relu = true; }), {1, 6, 5, 7}, {1, 9, 5, 7}, 0, 0},
    };
    for (const auto& c : cases) {
        // The input channel count comes from the case's shape, so weights and input cannot
        // disagree here.
        ConvParams s = withWeights(c.params, c.in[1]);
        expectMatchesReference(c, convModel(s, c.in), s);
    }
}

// Extents run the other way here: (in - 1) * stride + span - pads + outPads. The first case gives
// 3 * 2 + 3 - 2 + 1 = 8 rows, and the asymmetric one 4 * 2 + 4 - 1 = 11. With SAME the extent is
// in * stride, so 5 rows become 10.
TEST(ConvolutionOp, TransposedOutputSizeFollowsMNN) {
    auto deconv = [](ConvParams s) {
        s.type = fb::OpType_Deconvolution;
        return s;
    };
    const SizeCase cases[] = {
        {"pads and outPads", tweak(deconv(conv(3, 2, 0, 6, {1, 1, 1, 1})), [](ConvParams& s) { s.outPads = {1, 1}; }),
         {1, 5, 4, 6}, {1, 6, 8, 12}, 1, 1},
        {"asymmetric pads, relu", tweak(deconv(conv(4, 2, 0, 5, {1, 2, 0, 1})), [](ConvParams& s) { s.relu = true; }),
         {1, 3, 5, 4}, {1, 5, 11, 7}, 1, 2},
        {"SAME", tweak(deconv(conv(3, 2, 0, 3)), [](ConvParams& s) { s.padMode = fb::PadMode_SAME; }), {1, 4, 5, 6},
         {1, 3, 10, 12}, 0, 0},
        {"padX with dilation", tweak(deconv(conv(3, 1, 1, 4)), [](ConvParams& s) { s.dilateX = s.dilateY = 2; }),
         {2, 3, 4, 5}, {2, 4, 6, 7}, 1, 1},
        {"depthwise", tweak(conv(3, 2, 1, 6), [](ConvParams& s) { s.type = fb::OpType_DeconvolutionDepthwise; s.group = 6; }),
         {1, 6, 5, 7}, {1, 6, 9, 13}, 1, 1},
    };
    for (const auto& c : cases) {
        ConvParams s = withWeights(c.params, c.in[1]);
        expectMatchesReference(c, convModel(s, c.in), s);
    }
    // The output shape input ([_, H, W, _]) sets the extents; SAME padding then centres the window.
    SizeCase shaped{"output shape input", tweak(deconv(conv(3, 2, 0, 3)), [](ConvParams& s) {
                        s.padMode = fb::PadMode_SAME;
                        s.hasOutputShape = true;
                    }),
                    {1, 4, 5, 5}, {1, 3, 10, 9}, 0, 1};
    // Five inputs at stride 2 with a 3-wide kernel cover 4 * 2 + 3 = 11. The requested height 10
    // leaves 1 to crop, of which 0 in front; the width 9 leaves 2, of which 1 in front. Hence the
    // differing paddings 0 and 1 in the case.
    ConvParams s = withWeights(shaped.params, 4);
    // The last value of the shape is 1 although y has 3 channels, so this also checks that the
    // channel count is taken from the op.
    expectMatchesReference(shaped, convModel(s, shaped.in, Weights::InOp, {}, {1, 10, 9, 1}), s);
}

// Channels are stored in quads of four, so the group cases cover both alignments. With 9 inputs in
// 3 groups, the second group is channels 3 to 5 and crosses a quad boundary. With 8 inputs in 2
// groups, each group fills one quad.
TEST(ConvolutionOp, GroupsAndDepthwiseMatchTheReference) {
    // Group equals outputCount here, so the input must have that many channels too. With the plain
    // Convolution type, withWeights then gives 5 * (5 / 5) kernels, the same number as for a
    // depthwise op.
    auto depthwise = [](ConvParams s, fb::OpType type) {
        s.type = type;
        s.group = s.outputCount;
        return s;
    };
    const SizeCase cases[] = {
        {"groups whose channels straddle quads", tweak(conv(3, 1, 1, 6), [](ConvParams& s) { s.group = 3; }), {1, 9, 10, 9},
         {1, 6, 10, 9}, 1, 1},
        {"groups on whole quads", tweak(conv(3, 2, 1, 16), [](ConvParams& s) { s.group = 2; s.relu = true; }), {1, 8, 7, 9},
         {1, 16, 4, 5}, 1, 1},
        {"depthwise 5x5 stride 2", tweak(depthwise(conv(5, 2, 2, 6), fb::OpType_ConvolutionDepthwise), [](ConvParams& s) { s.relu = true; }),
         {1, 6, 17, 15}, {1, 6, 9, 8}, 2, 2},
        {"depthwise 3x3 dilated, two images",
         tweak(depthwise(conv(3, 1, 2, 7), fb::OpType_ConvolutionDepthwise), [](ConvParams& s) { s.dilateX = s.dilateY = 2; }),
         {2, 7, 12, 19}, {2, 7, 12, 19}, 2, 2},
        {"a Convolution with one channel per group", depthwise(conv(3, 2, 1, 5), fb::OpType_Convolution), {1, 5, 9, 8},
         {1, 5, 5, 4}, 1, 1},
    };
    for (const auto& c : cases) {
        ConvParams s = withWeights(c.params, c.in[1]);
        expectMatchesReference(c, convModel(s, c.in), s);
    }
}

// Compares two ways of supplying the same weights with each other, not with the reference. The
// weight shapes follow the op: [out, in, kH, kW] for a convolution, [in, out, kH, kW] for the
// transposed one and [channels, 1, kH, kW] for depthwise. Their product must equal the count from
// withWeights, as in 6 * 5 * 3 * 3 = 270.
TEST(ConvolutionOp, WeightsFromInputsMatchWeightsInTheOp) {
    struct Case {
        const char* name;
        ConvParams params;
        std::vector<int> in, weightDims;
        Weights where;
    };
    const Case cases[] = {
        {"convolution", conv(3, 1, 1, 6), {1, 5, 8, 7}, {6, 5, 3, 3}, Weights::Inputs},
        {"convolution without bias", conv(1, 1, 0, 3), {1, 4, 6, 6}, {3, 4, 1, 1}, Weights::InputsWithoutBias},
        {"transposed", tweak(conv(2, 2, 0, 5), [](ConvParams& s) { s.type = fb::OpType_Deconvolution; }), {1, 3, 4, 4},
         {3, 5, 2, 2}, Weights::Inputs},
        {"depthwise", tweak(conv(3, 1, 1, 5), [](ConvParams& s) { s.type = fb::OpType_ConvolutionDepthwise; s.group = 5; }),
         {1, 5, 7, 9}, {5, 1, 3, 3}, Weights::Inputs},
    };
    for (const auto& c : cases) {
        ConvParams s = withWeights(c.params, c.in[1]);
        auto input = randomValues(product(c.in), 24, 2.f);
        RunResult fromInputs = run(convModel(s, c.in, c.where, c.weightDims), input);
        // A missing bias input should act like a bias of zeros. The values are zeroed rather than
        // cleared, because an op with neither weight inputs nor a bias is expected to be refused
        // at load.
        if (c.where == Weights::InputsWithoutBias) std::fill(s.bias.begin(), s.bias.end(), 0.f);
        RunResult inOp = run(convModel(s, c.in), input);
        ASSERT_EQ(fromInputs.code, NO_ERROR) << c.name;
        ASSERT_EQ(inOp.code, NO_ERROR) << c.name;
        EXPECT_EQ(fromInputs.shape, inOp.shape) << c.name;
        EXPECT_LT(maxRelativeError(fromInputs.values, inOp.values), 1e-6) << c.name;
    }
}

TEST(ConvolutionOp, RejectsInconsistentParametersAtLoad) {
    // The weights are generated before the tweaks, so a case changes its fields without the
    // weights following. This base has 4 * 3 * 9 = 108 weights. Switching it to depthwise, which
    // wants 4 * 9 = 36, therefore makes the count wrong.
    const ConvParams good = withWeights(conv(3, 1, 1, 4), 3);
    struct Case {
        const char* name;
        ConvParams params;
    };
    const Case cases[] = {
        {"bias count differs from outputCount", tweak(good, [](ConvParams& s) { s.bias.pop_back(); })},
        {"no bias", tweak(good, [](ConvParams& s) { s.bias.clear(); })},
        {"no weights", tweak(good, [](ConvParams& s) { s.weight.clear(); })},
        {"weights not a multiple of outputCount x kernel", tweak(good, [](ConvParams& s) { s.weight.pop_back(); })},
        {"outputCount not a multiple of group", tweak(good, [](ConvParams& s) { s.group = 3; })},
        {"pads with two values", tweak(good, [](ConvParams& s) { s.pads = {1, 1}; })},
        {"zero stride", tweak(good, [](ConvParams& s) { s.strideX = 0; })},
        {"zero kernel", tweak(good, [](ConvParams& s) { s.kernelY = 0; })},
        {"depthwise weights for other channels", tweak(good, [](ConvParams& s) { s.type = fb::OpType_ConvolutionDepthwise; })},
        {"output shape flag without its input",
         tweak(good, [](ConvParams& s) { s.type = fb::OpType_Deconvolution; s.hasOutputShape = true; })},
    };
    // The check is on load itself: these models must be refused before any session exists.
    for (const auto& c : cases) EXPECT_FALSE(load(convModel(c.params, {1, 3, 5, 5}))) << c.name;

    NetBuilder b;  // a Convolution op whose parameters are of another type
    b.input("x", {1, 3, 5, 5});
    auto axis = fb::CreateAxis(b.fbb, 1);
    b.op(fb::OpType_Convolution, {"x"}, {"y"}, fb::OpParameter_Axis, axis.Union());
    EXPECT_FALSE(load(b.finish({"y"})));
}

// The weights are made for 3 input channels and the model then declares another input shape. Any
// error code will do, as run reports a refusal at load, at session creation and at run time
// through the same field.
TEST(ConvolutionOp, FailsToRunWhenTheInputDoesNotFitTheWeights) {
    const ConvParams s = withWeights(conv(3, 1, 1, 4), 3);
    struct Case {
        const char* name;
        std::vector<int> in;
    };
    const Case cases[] = {
        {"other channel count", {1, 5, 6, 6}},
        {"three dimensions", {1, 3, 6}},
    };
    for (const auto& c : cases) EXPECT_NE(run(convModel(s, c.in), randomValues(product(c.in), 25)).code, NO_ERROR) << c.name;
    // VALID with a window larger than the input has no extent.
    ConvParams valid = tweak(withWeights(conv(5, 1, 0, 4), 3), [](ConvParams& v) { v.padMode = fb::PadMode_VALID; });
    // The extent would be (3 - 5) / 1 + 1 = -1. The input holds 1 * 3 * 3 * 3 = 27 values.
    EXPECT_NE(run(convModel(valid, {1, 3, 3, 3}), randomValues(27, 26)).code, NO_ERROR);
}

// ---- quantized weights ----

// The bit-packed codes MNN's converter writes: fields of `bits` bits, most significant first.
std::vector<int8_t> packFields(const std::vector<uint32_t>& fields, int bits) {
    // The byte count is rounded up and unused trailing bits stay 0. Six fields of 2 bits take 12
    // bits, hence 2 bytes.
    std::vector<int8_t> bytes((fields.size() * bits + 7) / 8, 0);
    size_t bit = 0;
    // The bit position runs on across fields, so a field may straddle two bytes. The codes 0, 1,
    // 2, 2, 2, 1 at 2 bits give 00011010 10010000, that is 0x1a and 0x90. Bits of a field above
    // the given width are ignored.
    for (uint32_t f : fields)
        for (int b = bits - 1; b >= 0; --b, ++bit)
            if (f >> b & 1) bytes[bit / 8] = int8_t(uint8_t(bytes[bit / 8]) | 0x80 >> (bit % 8));
    return bytes;
}
void append(std::vector<int8_t>& to, const std::vector<int8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }
// Blob shape: rank, then uint16 extents.
std::vector<int8_t> shapeHeader(std::vector<int> dims) {
    // Extents are written low byte first, so {2, 3} becomes 2, 2, 0, 3, 0. An extent must fit in
    // 16 bits.
    std::vector<int8_t> h = {int8_t(dims.size())};
    for (int d : dims) {
        h.push_back(int8_t(d & 0xff));
        h.push_back(int8_t(d >> 8));
    }
    return h;
}

// Input of one decoder case. The type selects the stored form, and the cases use buffer, alpha,
// index and weightSize differently depending on it. The defaults suit table codes with one scale
// per channel.
struct QuanParams {
    std::vector<int8_t> buffer;
    std::vector<float> alpha;
    int type = 1, aMin = 0, readType = 0;
    float quantScale = 1.f;
    bool hasScaleInt = false;
    uint32_t weightSize = 0;
    std::vector<uint32_t> index;
};

// Writes the parameters into a real FlatBuffer and decodes from that, so the decoder sees the same
// kind of table as in a model. The builder owns the bytes behind the root and must live until
// decoding is done. Empty alpha and index are passed as null, which leaves those fields absent.
bool decode(const QuanParams& q, std::vector<float>& weights, std::string& error) {
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(fb::CreateIDSTQuanDirect(fbb, &q.buffer, q.alpha.empty() ? nullptr : &q.alpha, q.type, false, q.quantScale, 0,
                                        0, 0, q.aMin, q.readType, q.hasScaleInt, false, q.weightSize,
                                        q.index.empty() ? nullptr : &q.index));
    return decodeQuantizedWeights(*flatbuffers::GetRoot<fb::IDSTQuan>(fbb.GetBufferPointer()), weights, error);
}

// Two channels of three weights; codes index a sorted table of values.
QuanParams denseCodes() {
    QuanParams q;
    q.buffer = shapeHeader({2, 3});
    q.buffer.push_back(3);  // table size
    append(q.buffer, {5, -2, 0});  // stored unsorted: the decoder sorts to -2, 0, 5
    // Two bits are enough for a table of three. The codes select -2, 0, 5 for the first channel
    // and 5, 5, 0 for the second; the scales 0.5 and 2 turn them into -1, 0, 2.5 and 10, 10, 0.
    append(q.buffer, packFields({0, 1, 2, 2, 2, 1}, 2));
    q.alpha = {0.5f, 2.f};
    return q;
}

TEST(QuantizedWeights, DecodesTheFormsMNNsConverterWrites) {
    struct Case {
        const char* name;
        QuanParams quan;
        std::vector<float> expected;
    };
    QuanParams asymmetric = denseCodes();  // scale and offset per channel; offset moved by aMin
    // Alpha holds an offset and a scale per channel, in that order. A weight is offset - aMin *
    // scale + value * scale. For the first channel the shifted offset is 1 + 4 * 0.5 = 3, so the
    // value -2 gives 3 - 1 = 2. For the second it is -1 + 4 * 2 = 7, so 5 gives 17.
    asymmetric.alpha = {1.f, 0.5f, -1.f, 2.f};
    asymmetric.readType = 2;
    asymmetric.aMin = -4;
    QuanParams scaled = denseCodes();
    scaled.quantScale = 3.f;
    QuanParams int8 = denseCodes();
    int8.type = 4;
    // This form has neither shape header nor table. The six bytes are split evenly over the two
    // scales, so 7 * 0.5 = 3.5 is in the first channel and -128 * 2 = -256 in the second.
    int8.buffer = {-3, 7, 0, 1, -128, 127};
    int8.quantScale = 1.f;
    QuanParams sparse = denseCodes();
    sparse.type = 2;
    sparse.buffer = shapeHeader({2, 3});
    // The count is four bytes, low byte first.
    append(sparse.buffer, {2, 0, 0, 0});  // two stored values
    sparse.buffer.push_back(3);            // step bits
    // Steps are relative to the previous position: the first gives 1 and the second 1 + 3 = 4.
    // Steps and codes are packed separately, so the codes start on a new byte.
    append(sparse.buffer, packFields({1, 3}, 3));  // at positions 1 and 4
    sparse.buffer.push_back(2);
    append(sparse.buffer, {7, -1});  // sorted: -1, 7
    // Code 1 selects 7 from the sorted table and code 0 selects -1. Position 1 is in the first
    // channel, 7 * 0.5 = 3.5, and position 4 in the second, -1 * 2 = -2.
    append(sparse.buffer, packFields({1, 0}, 1));
    QuanParams fp16;
    fp16.type = 3;
    // Half floats with the low byte first, so the first pair reads 0x3c00. The subnormal is 2^-24
    // and checks that such values are not flushed to zero.
    fp16.buffer = {0x00, 0x3c, 0x00, int8_t(0xc1), 0x01, 0x00};  // 1, -2.5, the smallest subnormal
    QuanParams indexed;
    indexed.type = 0;
    indexed.weightSize = 5;
    // Here alpha holds the weights themselves, one for each index: 0.25 goes to position 4 and -3
    // to position 1. The rest of the five weights are 0.
    indexed.index = {4, 1};
    indexed.alpha = {0.25f, -3.f};
    const Case cases[] = {
        {"table codes, a scale per channel", denseCodes(), {-1.f, 0.f, 2.5f, 10.f, 10.f, 0.f}},
        {"asymmetric", asymmetric, {1.f + 4 * 0.5f - 2 * 0.5f, 3.f, 5.5f, -1.f + 8 + 10, 17.f, 7.f}},
        {"quantScale multiplies the scales", scaled, {-3.f, 0.f, 7.5f, 30.f, 30.f, 0.f}},
        {"raw int8", int8, {-1.5f, 3.5f, 0.f, 2.f, -256.f, 254.f}},
        {"sparse codes", sparse, {0.f, 3.5f, 0.f, 0.f, -2.f, 0.f}},
        {"float16", fp16, {1.f, -2.5f, 5.9604645e-8f}},
        {"sparse floats", indexed, {0.f, -3.f, 0.f, 0.f, 0.25f}},
    };
    for (const auto& c : cases) {
        std::vector<float> weights;
        std::string error;
        ASSERT_TRUE(decode(c.quan, weights, error)) << c.name << ": " << error;
        // Exact comparison works because the expected values can be represented exactly in float.
        EXPECT_EQ(weights, c.expected) << c.name;
    }
}

TEST(QuantizedWeights, RejectsCorruptOrUnknownForms) {
    struct Case {
        const char* name;
        QuanParams quan;
    };
    QuanParams truncated = denseCodes();
    // One byte of codes remains, 8 bits where six 2-bit codes need 12.
    truncated.buffer.pop_back();
    QuanParams badIndex = denseCodes();  // code 3 in a table of 3
    // Removes the two code bytes and keeps the header and table, so the new codes are the sole
    // difference.
    badIndex.buffer.resize(badIndex.buffer.size() - 2);
    append(badIndex.buffer, packFields({3, 0, 0, 0, 0, 0}, 2));
    QuanParams badRank = denseCodes();
    // The first byte of the buffer is the rank.
    badRank.buffer[0] = 5;
    QuanParams scalesMismatch = denseCodes();
    // Six weights cannot be divided evenly over four scales.
    scalesMismatch.alpha = {1.f, 2.f, 3.f, 4.f};
    QuanParams noScales = denseCodes();
    noScales.alpha.clear();
    QuanParams unknown = denseCodes();
    unknown.type = 7;
    QuanParams indexOutside;
    indexOutside.weightSize = 2;
    indexOutside.index = {2};
    indexOutside.alpha = {1.f};
    const Case cases[] = {
        {"truncated codes", truncated},   {"code outside the table", badIndex}, {"blob rank above 4", badRank},
        {"codes not a multiple of scales", scalesMismatch}, {"no scales", noScales}, {"unknown type", unknown},
        {"sparse index outside the weights", indexOutside},
    };
    for (const auto& c : cases) {
        std::vector<float> weights;
        std::string error;
        EXPECT_FALSE(decode(c.quan, weights, error)) << c.name;
        // A refusal must also come with a message, not just a false result.
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(QuantizedWeights, ConvolutionRunsOnDecodedWeights) {
    // The op has no plain weights, so the quantized blob is its sole source. A 1x1 kernel with 3
    // inputs and 2 outputs needs 6 weights, the {2, 3} shape of denseCodes.
    ConvParams s = conv(1, 1, 0, 2);
    s.bias = {0.5f, -1.f};
    // Builds the same model both times apart from the integer scale flag, so the refusal at the
    // end can be put down to that flag.
    auto quantizedModel = [&](bool integerScales) {
        NetBuilder b;
        b.input("x", {1, 3, 2, 2});
        auto q = denseCodes();
        auto quan = fb::CreateIDSTQuanDirect(b.fbb, &q.buffer, &q.alpha, 1, false, 1.f, 0, 0, 0, 0, 0, integerScales);
        auto param = writeConv(b.fbb, s, quan);
        b.op(fb::OpType_Convolution, {"x"}, {"y"}, fb::OpParameter_Convolution2D, param.Union());
        return b.finish({"y"});
    };
    auto input = randomValues(12, 27);
    RunResult r = run(quantizedModel(false), input);
    ASSERT_EQ(r.code, NO_ERROR);
    RefConv ref{1, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 0, 0};
    // The weight list is what denseCodes decodes to, in the [outC][inC][1][1] order the reference
    // reads.
    EXPECT_LT(maxRelativeError(r.values, referenceConv(ref, input, {-1.f, 0.f, 2.5f, 10.f, 10.f, 0.f}, s.bias)), 1e-6);
    // MNN computes integer-scaled weights (old quantized models) in integers: not supported.
    EXPECT_FALSE(load(quantizedModel(true)));
}

}  // namespace
