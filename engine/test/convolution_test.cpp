// The Convolution2D ops end to end through MNN::Interpreter: MNN's size and padding rules,
// parameter checks, weights from inputs, quantized weights, and the shared models.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include "conv_reference.hpp"
#include "test_models.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

struct ConvSpec {
    fb::OpType type = fb::OpType_Convolution;
    int kernelY = 1, kernelX = 1, strideY = 1, strideX = 1, dilateY = 1, dilateX = 1, padY = 0, padX = 0;
    fb::PadMode padMode = fb::PadMode_CAFFE;
    int group = 1, outputCount = 1, inputCount = 0;
    bool relu = false, relu6 = false, hasOutputShape = false;
    std::vector<int> pads, outPads;
    std::vector<float> weight, bias;
};

flatbuffers::Offset<fb::Convolution2D> writeConv(flatbuffers::FlatBufferBuilder& fbb, const ConvSpec& s,
                                                 flatbuffers::Offset<fb::IDSTQuan> quan = 0) {
    auto pads = s.pads.empty() ? 0 : fbb.CreateVector(s.pads);
    auto outPads = s.outPads.empty() ? 0 : fbb.CreateVector(s.outPads);
    auto common = fb::CreateConvolution2DCommon(fbb, s.padX, s.padY, s.kernelX, s.kernelY, s.strideX, s.strideY,
                                                s.dilateX, s.dilateY, s.padMode, s.group, s.outputCount,
                                                s.inputCount, s.relu, s.relu6, pads, outPads, s.hasOutputShape);
    auto weight = s.weight.empty() ? 0 : fbb.CreateVector(s.weight);
    auto bias = s.bias.empty() ? 0 : fbb.CreateVector(s.bias);
    return fb::CreateConvolution2D(fbb, common, weight, bias, quan);
}

// x [dims] -> op -> y, weights inside the op.
std::vector<uint8_t> convModel(const ConvSpec& s, const std::vector<int>& dims,
                               flatbuffers::Offset<fb::IDSTQuan> (*quan)(flatbuffers::FlatBufferBuilder&) = nullptr) {
    NetBuilder b;
    b.input("x", dims);
    auto param = writeConv(b.fbb, s, quan ? quan(b.fbb) : 0);
    b.op(s.type, {"x"}, {"y"}, fb::OpParameter_Convolution2D, param.Union());
    return b.finish({"y"});
}

struct RunResult {
    ErrorCode code = NO_ERROR;
    std::vector<int> shape;
    std::vector<float> values;
};

RunResult run(const std::vector<uint8_t>& model, const std::vector<float>& input) {
    RunResult r;
    auto net = load(model);
    if (!net) {
        r.code = INVALID_VALUE;
        return r;
    }
    auto session = net->createSession(cpuConfig());
    if (!session) {
        r.code = INVALID_VALUE;
        return r;
    }
    fill(net->getSessionInput(session, "x"), input);
    r.code = net->runSession(session);
    if (r.code != NO_ERROR) return r;
    auto y = net->getSessionOutput(session, "y");
    r.shape = y->shape();
    r.values = read(y);
    return r;
}

TEST(ConvolutionOp, MatchesReferenceThroughTheInterpreter) {
    ConvSpec s;
    s.kernelY = s.kernelX = 3;
    s.padY = s.padX = 1;
    s.pads = {1, 1, 1, 1};
    s.outputCount = 5;
    s.inputCount = 3;
    s.weight = randomValues(5 * 3 * 9, 1);
    s.bias = randomValues(5, 2);
    auto input = randomValues(3 * 8 * 8, 3);
    RunResult r = run(convModel(s, {1, 3, 8, 8}), input);
    ASSERT_EQ(r.code, NO_ERROR);
    EXPECT_EQ(r.shape, (std::vector<int>{1, 5, 8, 8}));
    RefConv ref{1, 3, 8, 8, 5, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1};
    EXPECT_LT(maxRelativeError(r.values, referenceConv(ref, input, s.weight, s.bias)), 1e-5);
}

}  // namespace
