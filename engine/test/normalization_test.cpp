// Softmax, LayerNorm, BatchNorm and Scale.
#include <gtest/gtest.h>

#include <cmath>

#include "op_checks.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

// Runs Softmax, LayerNorm, Scale and BatchNorm as small nets and compares them with results that
// can be worked out by hand. Each helper declares the input, optionally converts it to the packed
// channel layout, adds the op with its parameters and returns the outcome of the run. Tests assert
// the code before reading y, because a failed run has no outputs. Wrong axes or parameter counts
// are tested apart from the values, through the run's error code or the factory's message.
OpOutcome softmax(const std::vector<int>& dims, const std::vector<float>& x, int axis, bool packed = false) {
    OpNet net;
    net.input("x", dims);
    if (packed) net.packed("x", "xp");
    net.op(fb::OpType_Softmax, {packed ? "xp" : "x"}, {"y"}, fb::OpParameter_Axis,
           fb::CreateAxis(net.fbb(), axis).Union());
    return net.runY({{"x", x}});
}

}  // namespace

TEST(Softmax, NormalisesAlongTheAxis) {
    // Logarithms make the exponentials whole numbers: inputs 0, ln 2, ln 3 become 1, 2, 3, which
    // sum to 6 and give 1/6, 2/6, 3/6.
    const float l2 = std::log(2.0f), l3 = std::log(3.0f);
    struct Case {
        const char* name;
        std::vector<int> dims;
        std::vector<float> x;
        int axis;
        bool packed;
        std::vector<float> y;
    };
    // In the large-values case exp(1000) overflows float, so the op has to work from differences:
    // 0 and ln 3 give 1/4 and 3/4. The packed input is in NCHW order, so its values alternate
    // between two pixels: the first has channels 0, ln 2, ln 3 and the second has zeros, giving
    // thirds.
    const Case cases[] = {
        {"last axis", {2, 3}, {0, l2, l3, 0, 0, 0}, -1, false, {1 / 6.f, 2 / 6.f, 3 / 6.f, 1 / 3.f, 1 / 3.f, 1 / 3.f}},
        {"first axis", {2, 2}, {0, l3, l3, 0}, 0, false, {0.25f, 0.75f, 0.75f, 0.25f}},
        {"large values", {1, 2}, {1000, 1000 + l3}, 1, false, {0.25f, 0.75f}},
        // Channels of a packed tensor, each pixel on its own.
        {"packed channels",
         {1, 3, 1, 2},
         {0, 0, l2, 0, l3, 0},
         1,
         true,
         {1 / 6.f, 1 / 3.f, 2 / 6.f, 1 / 3.f, 3 / 6.f, 1 / 3.f}},
    };
    for (auto& c : cases) {
        auto out = softmax(c.dims, c.x, c.axis, c.packed);
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        expectNear(out["y"].values, c.y, c.name);
    }
    // A tensor of two dims has axes 0 and 1, so axis 2 must be refused.
    EXPECT_NE(softmax({2, 3}, iota(6), 2).code, NO_ERROR);
}

namespace {

// The defaults describe a plain layer norm with one group, no gamma or beta, and the mean
// subtracted. Epsilon is 0 so that the expected values stay simple fractions.
struct NormParams {
    std::vector<int> axes;
    float epsilon = 0;
    std::vector<float> gamma, beta;
    int group = 1;
    bool rms = false;
};

OpOutcome layerNorm(const NormParams& s, const std::vector<int>& dims, const std::vector<float>& x) {
    OpNet net;
    net.input("x", dims);
    // Turns an empty vector into null so that the field is left out of the parameters. The pointer
    // it returns refers to a member of s, which outlives the call that copies it into the builder.
    auto vec = [](const std::vector<float>& v) { return v.empty() ? nullptr : &v; };
    auto param = fb::CreateLayerNormDirect(net.fbb(), &s.axes, s.epsilon, vec(s.gamma), vec(s.beta), s.group, s.rms);
    net.op(fb::OpType_LayerNorm, {"x"}, {"y"}, fb::OpParameter_LayerNorm, param.Union());
    return net.runY({{"x", x}});
}

}  // namespace

TEST(LayerNorm, AxesGroupsAndRms) {
    // [1, 2, 3, 4]: mean 2.5, variance 1.25; mean square 7.5.
    const float s = 1 / std::sqrt(1.25f), r = 1 / std::sqrt(7.5f);
    // The deviations from 2.5 divided by the standard deviation, the expected result wherever 1,
    // 2, 3, 4 is normalised as one run.
    const std::vector<float> z{-1.5f * s, -0.5f * s, 0.5f * s, 1.5f * s};
    struct Case {
        const char* name;
        NormParams params;
        std::vector<int> dims;
        std::vector<float> x, y;
    };
    // Gamma multiplies before beta is added, as in 2 * z[3] + 10. With rms the mean is not
    // subtracted, so the values are just divided by sqrt(7.5). The middle-axis column 0, 0, 0, 1
    // has mean 1/4 and variance 3/16, hence the sqrt(4/3) terms. Two groups split 1, 3, 10, 20
    // into pairs with means 2 and 15 and deviations 1 and 5, so both give -1, 1.
    const Case cases[] = {
        {"last axis", {{-1}}, {1, 4}, {1, 2, 3, 4}, z},
        {"trailing axes", {{1, 2}}, {1, 2, 2}, {1, 2, 3, 4}, z},
        {"gamma and beta",
         {{-1}, 0, {1, 2, 1, 2}, {0, 0, 10, 10}},
         {1, 4},
         {1, 2, 3, 4},
         {z[0], 2 * z[1], z[2] + 10, 2 * z[3] + 10}},
        {"rms", {{-1}, 0, {}, {}, 1, true}, {1, 4}, {1, 2, 3, 4}, {r, 2 * r, 3 * r, 4 * r}},
        // Axis 1 of [1, 4, 2]: each column normalises on its own.
        {"middle axis",
         {{1}},
         {1, 4, 2},
         {1, 0, 2, 0, 3, 0, 4, 1},
         {z[0], -0.5f * std::sqrt(4.f / 3.f), z[1], -0.5f * std::sqrt(4.f / 3.f), z[2], -0.5f * std::sqrt(4.f / 3.f),
          z[3], 1.5f * std::sqrt(4.f / 3.f)}},
        // Axes ending at the last dim count trailing dims, as in MNN: [0, 2] of [2, 1, 2] is dims 1 and 2.
        {"axes counted from the end", {{0, 2}}, {2, 1, 2}, {1, 3, 5, 9}, {-1, 1, -1, 1}},
        {"groups", {{-1}, 0, {}, {}, 2}, {1, 4}, {1, 3, 10, 20}, {-1, 1, -1, 1}},
        {"groups of an empty batch", {{-1}, 0, {}, {}, 2}, {0, 4}, {}, {}},
    };
    for (auto& c : cases) {
        auto out = layerNorm(c.params, c.dims, c.x);
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        // For the empty batch both vectors have size 0, so the check comes down to the run
        // succeeding with no values.
        expectNear(out["y"].values, c.y, c.name);
    }
    EXPECT_NE(layerNorm({{-1}, 0, {1, 1}, {0, 0}}, {1, 4}, iota(4)).code, NO_ERROR) << "gamma of the wrong size";
    EXPECT_NE(layerNorm({{0, 2}}, {1, 2, 3, 4}, iota(24)).code, NO_ERROR) << "axes that are not a run";
}

namespace {

// The caller passes the net because param was built in that net's builder; an offset from another
// builder would point at unrelated bytes.
OpOutcome affine(const std::vector<int>& dims, const std::vector<float>& x, flatbuffers::Offset<void> param,
                 fb::OpType type, fb::OpParameter paramType, OpNet& net) {
    net.input("x", dims);
    net.packed("x", "xp");
    net.op(type, {"xp"}, {"y"}, paramType, param);
    return net.runY({{"x", x}});
}

}  // namespace

TEST(Scale, PerChannelScaleAndBias) {
    // Two batches of five packed channels: the second channel group has three padding lanes.
    std::vector<float> scale{1, 2, 3, 4, 5}, bias{0, 0, 0, 0, 100};
    OpNet net;
    auto param = fb::CreateScaleDirect(net.fbb(), 5, &scale, &bias).Union();
    auto out = affine({2, 5, 1, 1}, iota(10, 1), param, fb::OpType_Scale, fb::OpParameter_Scale, net);
    ASSERT_EQ(out.code, NO_ERROR);
    // The op must keep the packed layout. The values below are read back in NCHW order without
    // padding lanes: 5 * 5 + 100 = 125 ends the first batch and 10 * 5 + 100 = 150 the second.
    EXPECT_EQ(out["y"].layout, Layout::NC4HW4);
    EXPECT_EQ(out["y"].values, (std::vector<float>{1, 4, 9, 16, 125, 6, 14, 24, 36, 150}));

    // A second net is needed because running the first one finished its builder.
    OpNet wrong;
    std::vector<float> fourScales{1, 2, 3, 4};
    auto four = fb::CreateScaleDirect(wrong.fbb(), 4, &fourScales).Union();
    EXPECT_NE(affine({1, 5, 1, 1}, iota(5), four, fb::OpType_Scale, fb::OpParameter_Scale, wrong).code, NO_ERROR)
        << "channel count differs from the input's";
}

TEST(BatchNorm, NormalisesEachChannel) {
    // y = slope * (x - mean) / sqrt(var + eps) + bias, with var + eps = 4 and 1.
    std::vector<float> slope{2, 1}, mean{1, -1}, var{3.5f, 0.5f}, bias{0, 10};
    OpNet net;
    auto param = fb::CreateBatchNormDirect(net.fbb(), 2, &slope, &mean, &var, &bias, nullptr, nullptr, 0.5f).Union();
    auto out = affine({1, 2, 1, 2}, {1, 5, -1, 1}, param, fb::OpType_BatchNorm, fb::OpParameter_BatchNorm, net);
    ASSERT_EQ(out.code, NO_ERROR);
    // Channel 0 reduces to 2 * (x - 1) / 2, so 1 and 5 give 0 and 4; channel 1 is (x + 1) + 10, so
    // -1 and 1 give 10 and 12.
    expectNear(out["y"].values, {0, 4, 10, 12}, "batch norm");
}

TEST(ChannelAffine, FactoriesCheckParameterCounts) {
    auto scaleError = [](std::vector<float> scale, std::vector<float> bias) {
        return factoryError(fb::OpType_Scale, fb::OpParameter_Scale, 1, [&](flatbuffers::FlatBufferBuilder& fbb) {
            return fb::CreateScaleDirect(fbb, int(scale.size()), &scale, &bias);
        });
    };
    // An empty bias is accepted, but a bias that is present must have one value per scale, and an
    // empty scale is refused.
    EXPECT_EQ(scaleError({1, 2}, {}), "");
    EXPECT_NE(scaleError({}, {}), "");
    EXPECT_NE(scaleError({1, 2}, {1}), "");
    // Just the variance changes length; the other vectors hold two values for two channels, so a
    // rejection points at the variance.
    auto batchNormError = [](std::vector<float> var) {
        return factoryError(fb::OpType_BatchNorm, fb::OpParameter_BatchNorm, 1,
                            [&](flatbuffers::FlatBufferBuilder& fbb) {
                                std::vector<float> two{1, 1};
                                return fb::CreateBatchNormDirect(fbb, 2, &two, &two, &var, &two);
                            });
    };
    EXPECT_EQ(batchNormError({1, 1}), "");
    EXPECT_NE(batchNormError({1}), "");
}
