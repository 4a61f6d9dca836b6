// Winograd convolutions against the plain NCHW reference: the kernel at both tile sizes and
// every instruction-set level this CPU runs, which shapes take it, and the op end to end
// (batches, fused clamps, explicit pads, sizes either side of the method thresholds, and
// sessions of one interpreter building the transformed weights from two threads at once).
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include "conv_reference.hpp"
#include "simd_levels.hpp"
#include "kernels/conv2d.hpp"
#include "kernels/winograd.hpp"
#include "test_models.hpp"

using namespace MNN;
using namespace MNN::kernels;
using namespace MNN::test;

namespace {

// A 3x3 stride 1 convolution of one or more images; pads are top, left, bottom, right.
struct Case {
    const char* name;
    int inC, inH, inW, outC;
    // Negative values crop the input instead of padding it.
    int pads[4];
    bool relu = false, relu6 = false;
    int batch = 1;

    // A 3x3 kernel at stride 1 takes 2 off each padded extent: height 12 with pads -1 and 0 gives
    // 9. Bottom and right pads show only through the output extents, as just the top and left ones
    // are passed on.
    ConvShape shape() const {
        return {inC, inH, inW, outC, inH + pads[0] + pads[2] - 2, inW + pads[1] + pads[3] - 2, 3, 3, 1, 1, 1, 1,
                pads[0], pads[1]};
    }
    RefConv ref() const {
        const ConvShape s = shape();
        RefConv r{batch, inC, inH, inW, outC, s.outH, s.outW, 3, 3, 1, 1, 1, 1, pads[0], pads[1]};
        // Either flag sets the lower bound, and only relu6 sets the upper one; otherwise RefConv's
        // own bounds stand.
        if (relu || relu6) r.lo = 0;
        if (relu6) r.hi = 6;
        return r;
    }
};

struct Data {
    std::vector<float> input, weights, bias;
};
// Only the input grows with the batch. Weights hold 9 values for each pair of output and input
// channel, so 5 channels in and 7 out need 315.
Data dataFor(const Case& c) {
    const ConvShape s = c.shape();
    return {randomValues(size_t(c.batch) * c.inC * s.inPlane(), 11, 2.f), randomValues(size_t(c.outC) * c.inC * 9, 12),
            randomValues(c.outC, 13)};
}

// Winograd's rounding grows with the sums, so the error is measured against the output's scale.
void expectClose(const std::vector<float>& got, const std::vector<float>& expected, const std::string& what) {
    // Guards the indexing below. It also catches a failed run, for which runOnce returns an empty
    // vector.
    ASSERT_EQ(got.size(), expected.size()) << what;
    // Starting at 1 keeps the test absolute for small outputs and avoids dividing by zero. If the
    // largest expected value is 50, errors just under 0.005 pass.
    double scale = 1, worst = 0;
    for (float v : expected) scale = std::max(scale, double(std::fabs(v)));
    for (size_t i = 0; i < got.size(); ++i) {
        const double e = std::fabs(double(got[i]) - expected[i]);
        // std::max(worst, NaN) would return worst and hide the NaN, so a NaN becomes infinity,
        // which no later value can lower.
        worst = std::isnan(e) ? INFINITY : std::max(worst, e);
    }
    EXPECT_LT(worst / scale, 1e-4) << what;
}

// The extents are picked for how tiles of 2 and 4 end. An 8x12 input without pads gives 6x10,
// which tiles of 2 fill exactly and tiles of 4 do not; width 45 with pad 1 stays 45, so the
// twelfth tile of 4 covers a single column.
const Case kKernelCases[] = {
    {"pad 1, odd extents, channels off the quads", 5, 9, 11, 7, {1, 1, 1, 1}},
    {"pad 0, even extents not a multiple of 4", 8, 8, 12, 8, {0, 0, 0, 0}},
    {"asymmetric pads", 6, 10, 9, 5, {0, 2, 1, 1}},
    {"pads that crop the input", 4, 12, 13, 4, {-1, -1, 0, 1}},
    {"a single output pixel", 4, 3, 3, 6, {0, 0, 0, 0}},
    {"relu6", 7, 13, 6, 10, {1, 1, 1, 1}, false, true},
    {"relu, one tile row", 9, 3, 20, 9, {1, 1, 1, 1}, true},
    {"wide rows ending on part of a vector of tiles", 4, 5, 45, 4, {1, 1, 1, 1}},
    {"many blocks ending mid-row", 64, 30, 26, 40, {1, 1, 1, 1}},
};

// The kernel's packed output for one image of c, its output filled with NaN first so that
// every pixel must be written.
std::vector<float> runKernel(SimdLevel level, int tile, const Case& c, const Data& d) {
    const ConvShape s = c.shape();
    std::vector<float> packed(convWeightFloats(level, c.inC, c.outC, 9));
    // The transform reads weights in the packed convolution layout, not the plain one, so packing
    // comes first.
    packConvWeights(level, d.weights.data(), c.inC, c.outC, 3, 3, packed.data());
    // NaN here and in the scratch buffer exposes reads of elements that were never written, since
    // it would spread into the output.
    std::vector<float> transformed(winogradWeightFloats(level, tile, c.inC, c.outC), NAN);
    transformWinogradWeights(level, tile, packed.data(), c.inC, c.outC, transformed.data());
    // The bias is widened to the packed column count, with zeros after the real channels.
    std::vector<float> bias(packedColumns(c.outC, level), 0.f);
    std::copy(d.bias.begin(), d.bias.end(), bias.begin());
    // relu6 is tested first and so wins if both flags are set; plain relu keeps the unlimited
    // upper bound.
    const Clamp clamp = c.relu6 ? Clamp{0.f, 6.f} : c.relu ? Clamp{0.f, noClamp().hi} : noClamp();
    std::vector<float> scratch(winogradScratchFloats(level, tile, s), NAN);
    const auto in = toPacked(d.input, 1, c.inC, s.inPlane());
    std::vector<float> out(size_t(s.outQuads()) * s.outPlane() * 4, NAN);
    winogradConv2d(level, tile, s, transformed.data(), bias.data(), clamp, in.data(), out.data(), scratch.data());
    return out;
}

TEST(WinogradKernel, MatchesTheReferenceAtBothTilesAndEveryLevel) {
    for (SimdLevel level : runnableLevels()) {
        // The tile size is forced here without asking winogradTile, so both sizes are tested even
        // on shapes it would turn down.
        for (int tile : {2, 4}) {
            for (const Case& c : kKernelCases) {
                const std::string what = std::string(nameOf(level)) + " F" + std::to_string(tile) + " " + c.name;
                const Data d = dataFor(c);
                const size_t plane = c.shape().outPlane();
                const auto out = runKernel(level, tile, c, d);
                expectClose(fromPacked(out, 1, c.outC, plane), referenceConv(c.ref(), d.input, d.weights, d.bias), what);
                const auto lanes = paddingLanes(out, 1, c.outC, plane);
                // Channels that only fill up the last quad must be exactly zero, not merely close.
                // With 8 output channels there are none, and 0 equals 0.
                EXPECT_EQ(std::count(lanes.begin(), lanes.end(), 0.f), std::ptrdiff_t(lanes.size())) << what << ": padding";
            }
        }
    }
}

ConvShape square(int channels, int extent, int kernel = 3, int stride = 1, int dilate = 1) {
    // The 2 is one pixel of padding on each side. Extent 64 with kernel 3 and stride 2 gives (66 -
    // 2 - 1) / 2 + 1 = 32; at stride 1 a 3x3 kernel keeps the extent.
    const int out = (extent + 2 - dilate * (kernel - 1) - 1) / stride + 1;
    return {channels, extent, extent, channels, out, out, kernel, kernel, stride, stride, dilate, dilate, 1, 1};
}

TEST(WinogradKernel, TakesOnlyDenseThreeByThreeStrideOneShapesWhereItPays) {
    for (SimdLevel level : runnableLevels()) {
        const std::string what = nameOf(level);
        // A tile of 0 means the shape does not take Winograd.
        EXPECT_EQ(winogradTile(level, square(64, 64, 3, 2)), 0) << what << ": stride 2";
        EXPECT_EQ(winogradTile(level, square(64, 64, 3, 1, 2)), 0) << what << ": dilation 2";
        EXPECT_EQ(winogradTile(level, square(64, 64, 5)), 0) << what << ": 5x5";
        EXPECT_EQ(winogradTile(level, square(64, 64, 1)), 0) << what << ": 1x1";
        ConvShape rectangular = square(64, 64);
        // Only the kernel width changes and the output extents stay those of 3x3; the shape is
        // used just for the choice of method and is never run.
        rectangular.kW = 1;
        EXPECT_EQ(winogradTile(level, rectangular), 0) << what << ": 3x1";
        // With vector kernels an RGB input leaves too little to multiply for the transforms to pay back.
        ConvShape rgb = square(16, 64);
        rgb.inC = 3;
        if (level != SimdLevel::Scalar) EXPECT_EQ(winogradTile(level, rgb), 0) << what << ": 3 input channels";
        // Large planes of enough channels take the large tile.
        EXPECT_EQ(winogradTile(level, square(64, 56)), 4) << what << ": 64 channels at 56x56";
    }
}

// ---- the op end to end ----

std::vector<uint8_t> convModel(const Case& c, const Data& d) {
    NetBuilder b;
    b.input("x", {c.batch, c.inC, c.inH, c.inW});
    const std::vector<int> pads(c.pads, c.pads + 4);
    // The padding travels in the pads vector as top, left, bottom, right, while the two single pad
    // fields stay 0. This table must be finished before the convolution that refers to it is
    // started.
    auto common = fb::CreateConvolution2DCommon(b.fbb, 0, 0, 3, 3, 1, 1, 1, 1, fb::PadMode_CAFFE, 1, c.outC, c.inC,
                                                c.relu, c.relu6, b.fbb.CreateVector(pads));
    auto conv = fb::CreateConvolution2D(b.fbb, common, b.fbb.CreateVector(d.weights), b.fbb.CreateVector(d.bias));
    // runOnce looks the tensors up by these names, "x" and "y".
    b.op(fb::OpType_Convolution, {"x"}, {"y"}, fb::OpParameter_Convolution2D, conv.Union());
    return b.finish({"y"});
}

std::vector<float> runOnce(Interpreter& net, Session* session, const std::vector<float>& input) {
    fill(net.getSessionInput(session, "x"), input);
    if (net.runSession(session) != NO_ERROR) return {};
    return read(net.getSessionOutput(session, "y"));
}

void expectOpMatches(const Case& c, const std::string& what) {
    const Data d = dataFor(c);
    auto net = load(convModel(c, d));
    // A failed ASSERT leaves only this helper, so a caller's loop carries on with its next case.
    ASSERT_TRUE(net) << what;
    Session* session = net->createSession(cpuConfig());
    ASSERT_TRUE(session) << what;
    expectClose(runOnce(*net, session, d.input), referenceConv(c.ref(), d.input, d.weights, d.bias), what);
}

TEST(WinogradOp, ConvolutionsOnTheWinogradPathMatchTheReference) {
    const Case cases[] = {
        {"two images, relu6", 32, 17, 15, 28, {1, 1, 1, 1}, false, true, 2},
        {"explicit asymmetric pads, relu", 20, 24, 19, 18, {0, 1, 2, 1}, true},
        {"channels off the quads", 21, 20, 22, 19, {1, 1, 1, 1}},
        {"pad 0", 32, 26, 26, 32, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Without this check a change in the thresholds could send a case down another path, and
        // the test would pass without touching Winograd.
        ASSERT_NE(winogradTile(detectedSimdLevel(), c.shape()), 0) << c.name << " no longer takes Winograd";
        expectOpMatches(c, c.name);
    }
}

TEST(WinogradOp, SizesEitherSideOfTheMethodThresholdsMatchTheReference) {
    // Scans square planes of one channel count for the sizes where the method changes.
    const SimdLevel level = detectedSimdLevel();
    int checked = 0;
    for (int channels : {16, 64}) {
        // Pad 1 keeps the output as large as the input, so the scan compares each extent with the
        // method in force just below it, starting from 2.
        int previous = winogradTile(level, square(channels, 2));
        for (int extent = 3; extent <= 40; ++extent) {
            const int tile = winogradTile(level, square(channels, extent));
            if (tile == previous) continue;
            // Runs the last size of the old method and the first of the new one: a change at 12
            // checks 11 and 12.
            for (int e : {extent - 1, extent}) {
                const Case c{"threshold", channels, e, e, channels, {1, 1, 1, 1}};
                expectOpMatches(c, std::to_string(channels) + " channels at " + std::to_string(e) + "^2");
            }
            previous = tile;
            ++checked;
        }
    }
    // Without any change of method the loops would compare nothing and still pass.
    EXPECT_GT(checked, 0) << "no size changes method";
}

TEST(WinogradOp, SessionsOfOneInterpreterRunFromTwoThreads) {
    const Case c{"two sessions", 24, 20, 20, 24, {1, 1, 1, 1}, true};
    ASSERT_NE(winogradTile(detectedSimdLevel(), c.shape()), 0);
    const Data d = dataFor(c);
    auto net = load(convModel(c, d));
    ASSERT_TRUE(net);
    // Both sessions' first runs build the transformed weights at the same time.
    Session* sessions[2] = {net->createSession(cpuConfig()), net->createSession(cpuConfig())};
    // The sessions get different inputs, so data leaking from one to the other would show up as
    // wrong results.
    std::vector<float> inputs[2] = {d.input, randomValues(d.input.size(), 14, 2.f)};
    std::vector<float> results[2][3];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            // Each thread uses only its own session, input and row of results, so the test itself
            // needs no lock. The index t is captured by value because the loop goes on changing
            // it. Runs after the first cover weights that are already built.
            for (auto& result : results[t]) result = runOnce(*net, sessions[t], inputs[t]);
        });
    // Results are read only after both threads have ended.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 2; ++t) {
        const auto expected = referenceConv(c.ref(), inputs[t], d.weights, d.bias);
        for (const auto& result : results[t]) expectClose(result, expected, "session " + std::to_string(t));
    }
}

}  // namespace
