// Inputs the fuzz targets (engine/fuzz) found faults with, kept as end-to-end cases.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include "conv_reference.hpp"
#include "test_models.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

// A 1x1 convolution without bias; weights are [outC][inC].
void conv1x1(NetBuilder& b, const std::string& in, const std::string& out, int inC, int outC, std::vector<float> weights) {
    auto common = fb::CreateConvolution2DCommon(b.fbb, 0, 0, 1, 1, 1, 1, 1, 1, fb::PadMode_CAFFE, 1, outC, inC);
    std::vector<float> bias(outC, 0.f);
    auto conv = fb::CreateConvolution2DDirect(b.fbb, common, &weights, &bias);
    b.op(fb::OpType_Convolution, {in}, {out}, fb::OpParameter_Convolution2D, conv.Union());
}

// y = constant padding of x, with the pads an int32 constant held in `padsFormat`.
std::vector<uint8_t> paddingModel(std::vector<int> inputDims, std::vector<int32_t> pads, fb::MNN_DATA_FORMAT padsFormat) {
    NetBuilder b;
    b.input("x", std::move(inputDims));
    std::vector<int> padsDims = {static_cast<int>(pads.size())};
    auto blob = fb::CreateBlobDirect(b.fbb, &padsDims, padsFormat, fb::DataType_DT_INT32, nullptr, nullptr, &pads);
    b.op(fb::OpType_Const, {}, {"pads"}, fb::OpParameter_Blob, blob.Union());
    auto param = fb::CreatePadParam(b.fbb, fb::PadValueMode_CONSTANT);
    b.op(fb::OpType_Padding, {"x", "pads"}, {"y"}, fb::OpParameter_PadParam, param.Union());
    return b.finish({"y"});
}

struct Case {
    const char* label;
    std::vector<uint8_t> model;
    std::vector<float> x;  // NCHW
    std::vector<float> y;  // NCHW
};

// x [1, C, 2, 2] in `format`, optionally through an identity convolution, then one that
// sums the channels weighted 1, 10, 100, ... into y.
std::vector<uint8_t> convChain(fb::MNN_DATA_FORMAT format, int channels, bool identityFirst) {
    NetBuilder b;
    b.input("x", {1, channels, 2, 2}, fb::DataType_DT_FLOAT, format);
    std::string last = "x";
    if (identityFirst) {
        std::vector<float> identity(channels * channels, 0.f);
        for (int c = 0; c < channels; ++c) identity[c * channels + c] = 1.f;
        conv1x1(b, "x", "mid", channels, channels, identity);
        last = "mid";
    }
    std::vector<float> weights;
    for (int c = 0, w = 1; c < channels; ++c, w *= 10) weights.push_back(float(w));
    conv1x1(b, last, "y", channels, 1, weights);
    return b.finish({"y"});
}

}  // namespace

// An NC4HW4 tensor reaching an op that takes packed input was unpacked to NCHW and then
// read as packed: a read past the staged copy for channel counts that are no multiple of
// four, and wrong values for all others.
TEST(Regression, PackedInputsReachPackedOpsAsTheyAre) {
    const std::vector<float> x2 = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<float> x3 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Case cases[] = {
        {"an NC4HW4 model input of two channels", convChain(fb::MNN_DATA_FORMAT_NC4HW4, 2, false), x2, {51, 62, 73, 84}},
        {"a convolution's output feeding another", convChain(fb::MNN_DATA_FORMAT_NCHW, 3, true), x3,
         {951, 1062, 1173, 1284}},
        {"an NC4HW4 model input through two convolutions", convChain(fb::MNN_DATA_FORMAT_NC4HW4, 3, true), x3,
         {951, 1062, 1173, 1284}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto net = load(c.model);
        ASSERT_TRUE(net);
        auto session = net->createSession(cpuConfig());
        fill(net->getSessionInput(session, "x"), c.x);
        ASSERT_EQ(net->runSession(session), NO_ERROR);
        EXPECT_EQ(read(net->getSessionOutputAll(session).at("y")), c.y);
    }
}

// A tensor of fewer than two extents has no channel axis: staging an NC4HW4 one for an op
// that reads plain inputs read it as if every element were a padded channel quad.
TEST(Regression, PackedTensorsWithoutChannelsStageAsTheyAre) {
    NetBuilder b;
    b.input("x", {3}, fb::DataType_DT_FLOAT, fb::MNN_DATA_FORMAT_NC4HW4);
    b.constant("c", {3}, {10, 20, 30});
    auto add = fb::CreateBinaryOp(b.fbb, fb::BinaryOpOperation_ADD, fb::DataType_DT_FLOAT);
    b.op(fb::OpType_BinaryOp, {"x", "c"}, {"y"}, fb::OpParameter_BinaryOp, add.Union());
    auto net = load(b.finish({"y"}));
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    fill(net->getSessionInput(session, "x"), {1, 2, 3});
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    EXPECT_EQ(read(net->getSessionOutputAll(session).at("y")), (std::vector<float>{11, 22, 33}));
}

// Extents whose product leaves 32 bits: the strides saturate instead of overflowing, and
// the session reports the size it cannot allocate instead of running.
TEST(Regression, ExtentsBeyondMemoryFailTheSession) {
    NetBuilder b;
    b.input("x", {65536, 65536, 65536});
    b.op(fb::OpType_ReLU, {"x"}, {"y"}, fb::OpParameter_Relu, fb::CreateRelu(b.fbb).Union());
    auto net = load(b.finish({"y"}));
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    ASSERT_NE(session, nullptr);
    auto x = net->getSessionInput(session, "x");
    EXPECT_EQ(x->stride(2), 1);
    EXPECT_EQ(x->stride(1), 65536);
    EXPECT_EQ(x->stride(0), INT32_MAX);
    EXPECT_NE(net->runSession(session), NO_ERROR);
}

// A shape input staged into another layout was read by shape inference before anything
// had been copied into the staged tensor: a read through a null pointer.
TEST(Regression, StagedShapeInputsHoldTheirValuesAtResize) {
    auto net = load(paddingModel({1, 1, 2, 2}, {0, 0, 0, 0, 1, 0, 0, 1}, fb::MNN_DATA_FORMAT_NC4HW4));
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    fill(net->getSessionInput(session, "x"), {1, 2, 3, 4});
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    auto y = net->getSessionOutputAll(session).at("y");
    EXPECT_EQ(y->shape(), (std::vector<int>{1, 1, 3, 3}));
    EXPECT_EQ(read(y), (std::vector<float>{0, 0, 0, 1, 2, 0, 3, 4, 0}));
}

// An empty tensor with huge extents: converting its layout walked every empty row, which
// for these extents never ends.
TEST(Regression, EmptyTensorsConvertAtOnce) {
    NetBuilder b;
    b.input("x", {INT32_MAX, 65536, 0, INT32_MAX}, fb::DataType_DT_FLOAT, fb::MNN_DATA_FORMAT_NC4HW4);
    auto info = fb::CreateTensorConvertInfo(b.fbb, fb::MNN_DATA_FORMAT_NC4HW4, fb::MNN_DATA_FORMAT_NCHW);
    b.op(fb::OpType_ConvertTensor, {"x"}, {"y"}, fb::OpParameter_TensorConvertInfo, info.Union());
    auto net = load(b.finish({"y"}));
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    EXPECT_EQ(net->getSessionOutputAll(session).at("y")->shape(), (std::vector<int>{INT32_MAX, 65536, 0, INT32_MAX}));
}

// An op whose output is empty has nothing to compute: padding an empty tensor whose other
// extent is huge must not size its work by that extent.
TEST(Regression, OpsWithEmptyOutputsAreSkipped) {
    auto net = load(paddingModel({0, 1 << 30}, {0, 0, 0, 0}, fb::MNN_DATA_FORMAT_NCHW));
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    EXPECT_EQ(net->getSessionOutputAll(session).at("y")->shape(), (std::vector<int>{0, 1 << 30}));
}

// Channel-wise ops computed their strides over the extents of an empty tensor, whose
// products overflow (a fault UBSan reports); they saturate now.
TEST(Regression, EmptyTensorStridesDoNotOverflow) {
    NetBuilder b;
    b.input("x", {1, 2, 0, INT32_MAX, INT32_MAX, INT32_MAX});
    std::vector<float> scale = {1, 2}, bias = {0, 1};
    auto param = fb::CreateScaleDirect(b.fbb, 2, &scale, &bias);
    b.op(fb::OpType_Scale, {"x"}, {"y"}, fb::OpParameter_Scale, param.Union());
    auto net = load(b.finish({"y"}));
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    EXPECT_EQ(net->getSessionOutputAll(session).at("y")->shape(),
              (std::vector<int>{1, 2, 0, INT32_MAX, INT32_MAX, INT32_MAX}));
}

// A depthwise convolution run on a padded copy of its plane sized that copy in 32 bits, and
// a huge stride overflowed it (a fault UBSan reports); one output row needs no such plane.
TEST(Regression, DepthwiseWithAHugeStrideSizesItsPlaneIn64Bits) {
    const int channels = 4, side = 3, strideY = 1 << 30;
    std::vector<float> weights(channels * 25), bias(channels, 0.5f), x(channels * side * side);
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = float(i % 7) - 3;
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(i % 5);
    NetBuilder b;
    b.input("x", {1, channels, side, side});
    auto common = fb::CreateConvolution2DCommon(b.fbb, 2, 2, 5, 5, 1, strideY, 1, 1, fb::PadMode_CAFFE, channels,
                                                channels, channels);
    auto conv = fb::CreateConvolution2DDirect(b.fbb, common, &weights, &bias);
    b.op(fb::OpType_ConvolutionDepthwise, {"x"}, {"y"}, fb::OpParameter_Convolution2D, conv.Union());
    auto net = load(b.finish({"y"}));
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    fill(net->getSessionInput(session, "x"), x);
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    auto y = net->getSessionOutputAll(session).at("y");
    ASSERT_EQ(y->shape(), (std::vector<int>{1, channels, 1, side}));
    RefConv ref{1, channels, side, side, channels, 1, side, 5, 5, strideY, 1, 1, 1, 2, 2, channels};
    EXPECT_LT(maxRelativeError(read(y), referenceConv(ref, x, weights, bias)), 1e-6);
}

// Caffe slice points are cumulative; lengths between extreme points overflow 32 bits.
TEST(Regression, SlicePointsThatOverflowAreAShapeError) {
    NetBuilder b;
    b.input("x", {1, 4});
    std::vector<int> points = {INT32_MIN};
    auto param = fb::CreateSliceDirect(b.fbb, 1, &points, fb::NetSource_CAFFE);
    b.op(fb::OpType_Slice, {"x"}, {"a", "b"}, fb::OpParameter_Slice, param.Union());
    auto net = load(b.finish({"a", "b"}));
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    EXPECT_EQ(net->runSession(session), COMPUTE_SIZE_ERROR);
}
