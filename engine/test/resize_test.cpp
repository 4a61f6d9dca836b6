// Interp (output sizes, coordinate modes, sampling kinds, layouts) and Padding (modes, ranks).
#include <gtest/gtest.h>

#include "op_checks.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

// Resizes or pads small tensors in networks built around one op and compares shape, layout and
// values with fixed numbers. For Interp, the parameters pass through build into the net's
// flatbuffer, and interp packs the input, adds an optional size input and runs it. Most value
// cases use the row 0, 10, 20, 30 resized along its width, so an output of 15 reads as source
// position 1.5. The pad helper does the same job for Padding, with an input that counts up from 0.
// Cases with empty expected dims must fail.
struct InterpParams {
    int type = 2;  // 1 nearest, 2 bilinear, 3 cubic, 4 nearest rounding
    fb::CoordinateTransformationMode mode = fb::CoordinateTransformationMode_NotSet;
    // Zero means not given: the op then turns to the scales below or to its second input.
    int outW = 0, outH = 0;
    float widthScale = 0, heightScale = 0;
    // The older way to choose the coordinates, tried in the tests with mode left at NotSet.
    bool alignCorners = false, halfPixelCenters = false;
};

flatbuffers::Offset<fb::Interp> build(flatbuffers::FlatBufferBuilder& fbb, const InterpParams& s) {
    // Width goes before height in both pairs. The -0.75 is the cubic coefficient, and the cubic
    // results rest on it: halfway between 0 and 10 the inner weights are 0.59375 and the outer
    // ones -0.09375, so 10 * 0.59375 - 20 * 0.09375 = 4.0625.
    return fb::CreateInterp(fbb, s.widthScale, s.heightScale, s.outW, s.outH, s.type, s.alignCorners,
                            s.halfPixelCenters, 0, 0, -0.75f, s.mode);
}

// Resizes a packed NCHW input; `size` adds the op's second input.
OpOutcome interp(const InterpParams& s, const std::vector<int>& dims, const std::vector<float>& x,
                 void (*size)(OpNet&) = nullptr) {
    OpNet net;
    net.input("x", dims);
    net.packed("x", "xp");
    std::vector<std::string> inputs{"xp"};
    if (size) {
        // The callback must create a constant named "size", because that name is what gets
        // attached as the second input.
        size(net);
        inputs.push_back("size");
    }
    net.op(fb::OpType_Interp, inputs, {"y"}, fb::OpParameter_Interp, build(net.fbb(), s).Union());
    return net.runY({{"x", x}});
}

// Fixing the height at 1 leaves a one-row input unchanged vertically, so the output shows the
// sampling along the width alone.
InterpParams along(int type, fb::CoordinateTransformationMode mode, int outW) {
    InterpParams s;
    s.type = type;
    s.mode = mode;
    s.outW = outW;
    s.outH = 1;
    return s;
}

}  // namespace

// The input is 3x3 with two channels. Scaled sizes are cut off, not rounded: 3 * 1.5 = 4.5 gives a
// width of 4. A second input of four entries is read as N, C, H, W and one of two as height,
// width; integers are sizes and floats are scales. Batch and channels have to stay as they are,
// and a size of zero is refused.
TEST(Interp, OutputSizeFromParametersOrSecondInput) {
    struct Case {
        const char* name;
        InterpParams params;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*size)(OpNet&);
        std::vector<int> dims;  // empty: no shape
    };
    InterpParams fixed;
    fixed.outW = 5, fixed.outH = 2;
    InterpParams scaled;
    scaled.widthScale = 1.5f, scaled.heightScale = 2;
    InterpParams halfFixed = scaled;
    // The height of 7 must not win here: without a width the scales decide both extents, hence 3 *
    // 2 = 6 rows.
    halfFixed.outH = 7;  // ignored without a width
    const Case cases[] = {
        {"output size", fixed, nullptr, {1, 2, 2, 5}},
        {"scales truncate", scaled, nullptr, {1, 2, 6, 4}},
        {"a zero size falls back to the scales", halfFixed, nullptr, {1, 2, 6, 4}},
        {"sizes per dimension",
         InterpParams{},
         [](OpNet& n) {
             n.ints("size", {4}, {1, 2, 5, 7});
         },
         {1, 2, 5, 7}},
        {"scales per dimension",
         InterpParams{},
         [](OpNet& n) {
             n.floats("size", {4}, {1, 1, 2, 1.5f});
         },
         {1, 2, 6, 4}},
        {"height and width",
         InterpParams{},
         [](OpNet& n) {
             n.ints("size", {2}, {4, 1});
         },
         {1, 2, 4, 1}},
        {"channels cannot change",
         InterpParams{},
         [](OpNet& n) {
             n.ints("size", {4}, {1, 3, 5, 7});
         },
         {}},
        {"zero height and width",
         InterpParams{},
         [](OpNet& n) {
             n.ints("size", {2}, {0, 0});
         },
         {}},
    };
    for (auto& c : cases) {
        auto out = interp(c.params, {1, 2, 3, 3}, {}, c.size);
        // Empty dims mean that the run has to fail, so the output must not be read.
        if (c.dims.empty()) {
            EXPECT_NE(out.code, NO_ERROR) << c.name;
            continue;
        }
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.dims) << c.name;
    }
}

// Each mode maps output i to a source position. From 4 to 7 pixels, aligned corners step by 3 / 6
// = 0.5. From 4 to 8, half pixels use (i + 0.5) * 0.5 - 0.5, so i = 1 lands on 0.25 and gives 2.5,
// while positions outside the row are clamped to its ends. For 3 asymmetric outputs the last
// position is 2.67: plain nearest rounds down to 20, the rounding kind goes to 30.
TEST(Interp, CoordinateModesAndSamplingKinds) {
    using M = fb::CoordinateTransformationMode;
    struct Case {
        const char* name;
        InterpParams params;
        std::vector<float> y;
    };
    // Sets the old flags on a copy. The cases combine it with NotSet, so that the flags and not
    // the mode choose the coordinates.
    auto flagged = [](InterpParams s, bool align, bool half) {
        s.alignCorners = align;
        s.halfPixelCenters = half;
        return s;
    };
    const Case cases[] = {
        {"bilinear, align corners",
         along(2, M::CoordinateTransformationMode_AlignCorners, 7),
         {0, 5, 10, 15, 20, 25, 30}},
        {"bilinear, half pixels",
         along(2, M::CoordinateTransformationMode_HalfPixels, 8),
         {0, 2.5f, 7.5f, 12.5f, 17.5f, 22.5f, 27.5f, 30}},
        {"bilinear, asymmetric",
         along(2, M::CoordinateTransformationMode_Asymmetric, 8),
         {0, 5, 10, 15, 20, 25, 30, 30}},
        {"bilinear, old align corners flag",
         flagged(along(2, M::CoordinateTransformationMode_NotSet, 7), true, false),
         {0, 5, 10, 15, 20, 25, 30}},
        {"bilinear, old half pixel flag",
         flagged(along(2, M::CoordinateTransformationMode_NotSet, 8), false, true),
         {0, 2.5f, 7.5f, 12.5f, 17.5f, 22.5f, 27.5f, 30}},
        {"nearest ignores the old half pixel flag",
         flagged(along(1, M::CoordinateTransformationMode_NotSet, 8), false, true),
         {0, 0, 10, 10, 20, 20, 30, 30}},
        {"nearest, tensorflow half pixels",
         along(1, M::CoordinateTransformationMode_TensorflowHalfPixels, 3),
         {0, 20, 30}},
        {"nearest, asymmetric", along(1, M::CoordinateTransformationMode_Asymmetric, 3), {0, 10, 20}},
        {"nearest rounding", along(4, M::CoordinateTransformationMode_Asymmetric, 3), {0, 10, 30}},
        {"pytorch half pixels, single output", along(2, M::CoordinateTransformationMode_PytorchHalfPixels, 1), {0}},
        {"half pixels, single output", along(2, M::CoordinateTransformationMode_HalfPixels, 1), {15}},
        {"cubic, align corners",
         along(3, M::CoordinateTransformationMode_AlignCorners, 7),
         {0, 4.0625f, 10, 15, 20, 25.9375f, 30}},
    };
    for (auto& c : cases) {
        auto out = interp(c.params, {1, 1, 1, 4}, {0, 10, 20, 30});
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        expectNear(out["y"].values, c.y, c.name);
    }
}

// Pins results that a textbook resize would not give. Code that looks tidier, with clamped cubic
// taps or an exact height ratio, would fail here although its output may seem more natural.
TEST(Interp, MatchesMNNQuirks) {
    using M = fb::CoordinateTransformationMode;
    // Cubic taps truncate a negative coordinate towards zero while the weights use its
    // distance from the floor: x = -0.25 blends 0, 0, 10, 20 with t = 0.75.
    auto cubic = interp(along(3, M::CoordinateTransformationMode_HalfPixels, 8), {1, 1, 1, 4}, {0, 10, 20, 30});
    ASSERT_EQ(cubic.code, NO_ERROR);
    // With t = 0.75 the last two taps weigh 0.87890625 and -0.10546875, so 10 * 0.87890625 - 20 *
    // 0.10546875 = 6.6796875.
    EXPECT_NEAR(cubic["y"].values[0], 6.6796875f, 1e-5f);

    // Scales given as an input replace the old align-corners ratio.
    InterpParams aligned = along(2, M::CoordinateTransformationMode_NotSet, 0);
    // The flag has to lose: a scale of 2 steps by 1 / 2 and gives 5 at the second pixel, whereas
    // the aligned ratio 3 / 7 would give about 4.29.
    aligned.alignCorners = true;
    auto scaled = interp(aligned, {1, 1, 1, 4}, {0, 10, 20, 30}, [](OpNet& n) { n.floats("size", {4}, {1, 1, 1, 2}); });
    ASSERT_EQ(scaled.code, NO_ERROR);
    expectNear(scaled["y"].values, {0, 5, 10, 15, 20, 25, 30, 30}, "scales input");

#if defined(__SSE__)
    // MNN's x86 build derives the height ratio from a reciprocal estimate a hair below 1/2,
    // so doubling the height with nearest sampling repeats the first row three times.
    InterpParams doubled;
    doubled.type = 1;
    doubled.mode = M::CoordinateTransformationMode_Asymmetric;
    // With an exact ratio, output row 2 would sit at source row 1 and the result would be 0, 0,
    // 10, 10. The estimate puts it just below 1, which rounds down to row 0.
    doubled.outW = 1, doubled.outH = 4;
    auto rows = interp(doubled, {1, 1, 2, 1}, {0, 10});
    ASSERT_EQ(rows.code, NO_ERROR);
    EXPECT_EQ(rows["y"].values, (std::vector<float>{0, 0, 0, 10}));
#endif
}

// Interp must hand back the layout it got. The packed case uses five channels so that the second
// group of four is only partly filled, and its padding must not appear among the values.
TEST(Interp, KeepsTheInputLayout) {
    InterpParams doubled;
    doubled.type = 1;
    doubled.outW = doubled.outH = 2;
    // Five packed channels, each a single pixel repeated four times.
    auto packed = interp(doubled, {1, 5, 1, 1}, {1, 2, 3, 4, 5});
    ASSERT_EQ(packed.code, NO_ERROR);
    EXPECT_EQ(packed["y"].layout, Layout::NC4HW4);
    EXPECT_EQ(packed["y"].values, (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5}));

    OpNet net;
    net.input("x", {1, 2, 1, 2});
    convertTo(net, "x", "xt", fb::MNN_DATA_FORMAT_NHWC);
    InterpParams wider = along(2, fb::CoordinateTransformationMode_AlignCorners, 3);
    net.op(fb::OpType_Interp, {"xt"}, {"y"}, fb::OpParameter_Interp, build(net.fbb(), wider).Union());
    auto nhwc = net.runY({{"x", {0, 10, 100, 200}}});
    ASSERT_EQ(nhwc.code, NO_ERROR);
    EXPECT_EQ(nhwc["y"].layout, Layout::NHWC);
    EXPECT_EQ(nhwc["y"].dims, (std::vector<int>{1, 1, 3, 2}));
    // Channels alternate within a pixel: the first channel runs 0, 5, 10 and the second 100, 150,
    // 200.
    EXPECT_EQ(nhwc["y"].values, (std::vector<float>{0, 100, 5, 150, 10, 200}));
}

namespace {

// Pads a tensor that holds 0, 1, 2 and so on. The pads list a before and an after count for each
// dim in turn, so {0, 0, 1, 2} on [2, 3] adds one column in front and two behind. The fill value
// is a third input, attached only when given.
OpOutcome pad(const std::vector<int>& dims, const std::vector<int>& pads, fb::PadValueMode mode,
              std::vector<float> value = {}, fb::DataType type = fb::DataType_DT_FLOAT) {
    OpNet net;
    net.input("x", dims, type);
    net.ints("pads", {int(pads.size())}, pads);
    std::vector<std::string> inputs{"x", "pads"};
    if (!value.empty()) {
        net.floats("value", {1}, value);
        inputs.push_back("value");
    }
    net.op(fb::OpType_Padding, inputs, {"y"}, fb::OpParameter_PadParam, fb::CreatePadParam(net.fbb(), mode).Union());
    // Starting at 1 and multiplying gives the number of elements, which must match the input
    // created above.
    int count = 1;
    for (int d : dims) count *= d;
    return net.runY({{"x", iota(count)}});
}

}  // namespace

// REFLECT mirrors around the edge element without repeating it, so 0, 1, 2 continues to the left
// as 1, 2; SYMMETRIC repeats it and continues as 0, 1. A negative pad crops: -1 in front and 1
// behind turn 0, 1, 2 into 1, 2, 0.
TEST(Padding, ModesAndRanks) {
    struct Case {
        const char* name;
        std::vector<int> dims, pads;
        fb::PadValueMode mode;
        std::vector<float> value;
        std::vector<int> outDims;
        std::vector<float> y;
        // Kept last with a default, so that the float cases can leave it out.
        fb::DataType type = fb::DataType_DT_FLOAT;
    };
    const auto C = fb::PadValueMode_CONSTANT, R = fb::PadValueMode_REFLECT, S = fb::PadValueMode_SYMMETRIC,
               E = fb::PadValueMode_EDGE;
    // The input is iota: [[0, 1, 2], [3, 4, 5]] for [2, 3].
    const Case cases[] = {
        {"zeros", {2, 3}, {0, 0, 1, 2}, C, {}, {2, 6}, {0, 0, 1, 2, 0, 0, 0, 3, 4, 5, 0, 0}},
        {"given value", {2, 3}, {1, 0, 0, 1}, C, {9}, {3, 4}, {9, 9, 9, 9, 0, 1, 2, 9, 3, 4, 5, 9}},
        {"crop by negative padding", {2, 3}, {0, 0, -1, 1}, C, {}, {2, 3}, {1, 2, 0, 4, 5, 0}},
        {"reflect", {2, 3}, {0, 0, 2, 2}, R, {}, {2, 7}, {2, 1, 0, 1, 2, 1, 0, 5, 4, 3, 4, 5, 4, 3}},
        {"reflect rows", {2, 3}, {1, 1, 0, 0}, R, {}, {4, 3}, {3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2}},
        {"symmetric", {2, 3}, {0, 0, 2, 2}, S, {}, {2, 7}, {1, 0, 0, 1, 2, 2, 1, 4, 3, 3, 4, 5, 5, 4}},
        {"edge", {2, 3}, {1, 1, 0, 1}, E, {}, {4, 4}, {0, 1, 2, 2, 0, 1, 2, 2, 3, 4, 5, 5, 3, 4, 5, 5}},
        {"middle dim of three", {2, 2, 2}, {0, 0, 1, 0, 0, 0}, C, {}, {2, 3, 2}, {0, 0, 0, 1, 2, 3, 0, 0, 4, 5, 6, 7}},
        {"integers", {1, 2}, {0, 0, 1, 1}, E, {}, {1, 4}, {0, 0, 1, 1}, fb::DataType_DT_INT32},
    };
    for (auto& c : cases) {
        auto out = pad(c.dims, c.pads, c.mode, c.value, c.type);
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.outDims) << c.name;
        EXPECT_EQ(out["y"].values, c.y) << c.name;
    }
}

// Two pads are too few for rank 2, which needs four. In the second call the width would become 3 -
// 2 - 2 = -1.
TEST(Padding, RejectsPadsThatDoNotFit) {
    EXPECT_NE(pad({2, 3}, {1, 1}, fb::PadValueMode_CONSTANT).code, NO_ERROR);
    EXPECT_NE(pad({2, 3}, {0, 0, -2, -2}, fb::PadValueMode_CONSTANT).code, NO_ERROR);
}
