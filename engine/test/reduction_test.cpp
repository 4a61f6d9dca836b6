// Reduction, ArgMax, ArgMin and TopKV2. Tie orders and int32 rounding were checked
// against MNN 3.0.4.
#include <gtest/gtest.h>

#include <cmath>

#include "op_net.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

// Runs Reduction, ArgMax, ArgMin and TopKV2 on small inputs and compares shape, element type and
// values with fixed results. Reduction cases go through reduce, which passes the axes either in
// the op's parameter or as a second input; the other tests build their nets in place. Values
// travel as floats, also for int32 tensors. Refusals are told apart by code: COMPUTE_SIZE_ERROR
// for an axis or k that does not fit, NOT_SUPPORT for an element type or layout. An empty axes
// list, such as this one, stands for all axes.
const std::vector<int> kAllAxes = {};

// The fields input and values describe x, while dims and expected describe y. The type sets the
// element type of x and is also what y must come out as.
struct ReduceCase {
    const char* name;
    fb::ReductionType op;
    std::vector<int> input;
    std::vector<int> axes;
    bool keepDims;
    fb::DataType type;
    std::vector<float> values;
    std::vector<int> dims;
    std::vector<float> expected;
};

// Builds and runs one reduction. With axesAsInput the axes are an int constant fed as the second
// input, otherwise they sit in the parameter, so one table row covers both routes.
OpOutcome reduce(const ReduceCase& c, bool axesAsInput) {
    OpNet n;
    n.input("x", c.input, c.type);
    std::vector<std::string> inputs = {"x"};
    // The axes are left out of the parameter when they come as an input; otherwise the op could
    // take them from there and the input route would pass untested.
    const std::vector<int>* paramAxes = c.axes.empty() || axesAsInput ? nullptr : &c.axes;
    if (axesAsInput) {
        // With no axes this is still attached, as a constant of extent 0, so "all axes" is also
        // tested as an empty second input.
        n.ints("axes", {static_cast<int>(c.axes.size())}, c.axes);
        inputs.push_back("axes");
    }
    auto param = fb::CreateReductionParamDirect(n.fbb(), c.op, paramAxes, 0.f, c.keepDims, c.type);
    n.op(fb::OpType_Reduction, inputs, {"y"}, fb::OpParameter_ReductionParam, param.Union());
    return n.runY({{"x", c.values}});
}

}  // namespace

// Results depend on element type and order of work. The int32 mean of 2, 1, 1, 0 over axes 0 and 2
// would be 4 / 4 = 1 in one pass, but rounding after each run gives 0. ANY yields 0 for the row
// -3, -2, -1 and ALL yields 1, so negative values do not count as set for ANY but do for ALL. Over
// an empty axis PROD gives 1 and MAXIMUM 0.
TEST(Reduction, ReducesAnyAxesOfFloatsAndInts) {
    const auto F = fb::DataType_DT_FLOAT;
    const auto I = fb::DataType_DT_INT32;
    const ReduceCase cases[] = {
        {"sum of all", fb::ReductionType_SUM, {2, 3}, kAllAxes, false, F, iota(6), {}, {15}},
        {"sum of all, kept", fb::ReductionType_SUM, {2, 3}, kAllAxes, true, F, iota(6), {1, 1}, {15}},
        {"sum over rows", fb::ReductionType_SUM, {2, 3}, {0}, false, F, iota(6), {3}, {3, 5, 7}},
        {"mean, kept", fb::ReductionType_MEAN, {2, 3}, {1}, true, F, {1, 2, 4, -1, 0.5f, 7}, {2, 1}, {7.f / 3, 6.5f / 3}},
        {"mean of separate axes", fb::ReductionType_MEAN, {2, 2, 2}, {0, 2}, false, F, iota(8), {2}, {2.5f, 4.5f}},
        // int32 MEAN truncates after each run of adjacent axes: (2+1)/2=1, (1+0)/2=0, (1+0)/2=0.
        {"int mean rounds run by run", fb::ReductionType_MEAN, {2, 1, 2}, {0, 2}, false, I, {2, 1, 1, 0}, {1}, {0}},
        {"int mean truncates toward zero", fb::ReductionType_MEAN, {2, 3}, {0}, false, I, {-3, 5, 1, 0, 0, 0}, {3}, {-1, 2, 0}},
        {"asum", fb::ReductionType_ASUM, {2, 3}, {1}, false, F, iota(6, -3), {2}, {6, 3}},
        // The magnitude of INT32_MIN wraps to itself, as int32 sums do.
        {"int asum of the most negative value", fb::ReductionType_ASUM, {1, 1}, {1}, false, I, {-2147483648.f}, {1}, {-2147483648.f}},
        {"sumsq of separate axes", fb::ReductionType_SUMSQ, {2, 1, 2}, {0, 2}, false, F, iota(4), {1}, {14}},
        {"max, negative axis", fb::ReductionType_MAXIMUM, {2, 3}, {-1}, false, F, {1, 5, 2, -4, -2, -9}, {2}, {5, -2}},
        {"min over adjacent axes", fb::ReductionType_MINIMUM, {2, 2, 2}, {1, 2}, false, F, {3, 1, 2, 4, 0, 9, -1, 5}, {2}, {1, -1}},
        {"max with a repeated axis", fb::ReductionType_MAXIMUM, {2, 3}, {1, 1}, false, F, iota(6), {2}, {2, 5}},
        {"int prod, kept", fb::ReductionType_PROD, {2, 3}, {-1}, true, I, iota(6, 1), {2, 1}, {6, 120}},
        {"int any", fb::ReductionType_ANY, {2, 3}, {1}, false, I, iota(6, -3), {2}, {0, 1}},
        {"int all", fb::ReductionType_ALL, {2, 3}, {1}, false, I, iota(6, -3), {2}, {1, 0}},
        {"empty input gives ones for prod", fb::ReductionType_PROD, {2, 0}, {1}, false, F, {}, {2}, {1, 1}},
        {"empty input gives zeros otherwise", fb::ReductionType_MAXIMUM, {2, 0}, {1}, false, F, {}, {2}, {0, 0}},
    };
    for (auto& c : cases) {
        for (bool axesAsInput : {false, true}) {
            auto out = reduce(c, axesAsInput);
            ASSERT_EQ(out.code, NO_ERROR) << c.name;
            EXPECT_EQ(out["y"].dims, c.dims) << c.name;
            // This must stop the test on a mismatch, as the loop below indexes both vectors by the
            // expected size.
            ASSERT_EQ(out["y"].values.size(), c.expected.size()) << c.name;
            for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(out["y"].values[i], c.expected[i]) << c.name;
            EXPECT_EQ(out["y"].type, halideTypeOf(c.type)) << c.name;
        }
    }
}

// For rank 2 the valid axes are -2 to 1, so 2 and -3 are the nearest misses on either side. One
// goes in as a parameter and the other as an input, since both routes have to check the range.
TEST(Reduction, RefusesAxesOutOfRangeAndOtherTypes) {
    ReduceCase outOfRange = {"", fb::ReductionType_SUM, {2, 3}, {2}, false, fb::DataType_DT_FLOAT, iota(6), {}, {}};
    EXPECT_EQ(reduce(outOfRange, false).code, COMPUTE_SIZE_ERROR);
    outOfRange.axes = {-3};
    EXPECT_EQ(reduce(outOfRange, true).code, COMPUTE_SIZE_ERROR);
    // Axis 1 is valid here, so the refusal can only come from the uint8 type.
    ReduceCase bytes = {"", fb::ReductionType_SUM, {2, 3}, {1}, false, fb::DataType_DT_UINT8, iota(6), {}, {}};
    EXPECT_EQ(reduce(bytes, false).code, NOT_SUPPORT);
}

// Ties go to the lowest index: in 1, 5, 5 the maximum is at 1. NaN loses to numbers, so nan, 1, 2
// gives 2, and a row of nothing but NaN falls back to index 0.
TEST(ArgMax, FirstExtremeAlongAnAxis) {
    struct Case {
        const char* name;
        fb::OpType type;
        int axis;
        fb::DataType dataType;
        std::vector<float> values;  // of x [2,3]
        std::vector<int> dims;
        std::vector<float> expected;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"argmax takes the first of ties", fb::OpType_ArgMax, 1, fb::DataType_DT_FLOAT, {1, 5, 5, -2, -2, -7}, {2}, {1, 0}},
        {"argmin over axis -2", fb::OpType_ArgMin, -2, fb::DataType_DT_FLOAT, {1, 5, 5, -2, -2, -7}, {3}, {1, 1, 1}},
        {"NaN never wins", fb::OpType_ArgMax, 1, fb::DataType_DT_FLOAT, {nan, 1, 2, nan, nan, nan}, {2}, {2, 0}},
        {"int32 compares as integers", fb::OpType_ArgMax, 1, fb::DataType_DT_INT32, {-1, -5, 3, -2, -9, -7}, {2}, {2, 0}},
    };
    for (auto& c : cases) {
        OpNet n;
        n.input("x", {2, 3}, c.dataType);
        auto param = fb::CreateArgMax(n.fbb(), 0, 1, c.axis, 0);
        n.op(c.type, {"x"}, {"y"}, fb::OpParameter_ArgMax, param.Union());
        auto out = n.runY({{"x", c.values}});
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.dims) << c.name;
        // Indices are int32 whatever the type of x, even for float input.
        EXPECT_EQ(out["y"].type, halide_type_of<int32_t>()) << c.name;
        EXPECT_EQ(out["y"].values, c.expected) << c.name;
    }
}

TEST(ArgMax, RefusesBadAxesAndCaffesPackedForm) {
    for (int axis : {2, -3}) {
        OpNet n;
        n.input("x", {2, 3});
        n.op(fb::OpType_ArgMax, {"x"}, {"y"}, fb::OpParameter_ArgMax, fb::CreateArgMax(n.fbb(), 0, 1, axis, 0).Union());
        EXPECT_EQ(n.runY().code, COMPUTE_SIZE_ERROR) << axis;
    }
    // Axis 1 exists in this 4-D input, so the code must be NOT_SUPPORT for the packed layout and
    // not the size error of the loop above.
    OpNet packed;
    packed.input("x", {1, 3, 2, 2});
    packed.packed("x", "p");
    packed.op(fb::OpType_ArgMax, {"p"}, {"y"}, fb::OpParameter_ArgMax, fb::CreateArgMax(packed.fbb(), 0, 1, 1, 0).Union());
    EXPECT_EQ(packed.runY().code, NOT_SUPPORT);
}

// The indices pin the order of equal values, which is not by position. For 1, 3, 3, 0, 3 the
// largest three come as 4, 1, 2, yet the largest one alone is index 1. Replacing the selection
// with a stable sort would keep the values right and break the indices.
TEST(TopKV2, ValuesAndIndicesInMNNsOrder) {
    struct Case {
        const char* name;
        int k;
        bool largest;
        // Negative axes are legal in these ops, so the marker has to lie far outside the range of
        // a real one.
        int axis;  // -100: none given
        std::vector<int> dims;
        std::vector<float> values, indices;
    };
    // x is [2,5]: [1,3,3,0,3] and [2,2,2,2,2].
    const Case cases[] = {
        {"largest 3", 3, true, -100, {2, 3}, {3, 3, 3, 2, 2, 2}, {4, 1, 2, 0, 1, 2}},
        {"smallest 3", 3, false, -100, {2, 3}, {0, 1, 3, 2, 2, 2}, {3, 0, 1, 0, 1, 2}},
        {"largest 1 is the first maximum", 1, true, -100, {2, 1}, {3, 2}, {1, 0}},
        {"along axis 0", 1, true, 0, {1, 5}, {2, 3, 3, 2, 3}, {1, 0, 0, 1, 0}},
        {"k of 0", 0, true, -100, {2, 0}, {}, {}},
    };
    for (auto& c : cases) {
        OpNet n;
        n.input("x", {2, 5});
        n.ints("k", {}, {c.k});
        std::vector<std::string> inputs = {"x", "k"};
        if (c.axis != -100) {
            n.ints("axis", {}, {c.axis});
            inputs.push_back("axis");
        }
        auto param = fb::CreateTopKV2(n.fbb(), fb::DataType_DT_FLOAT, false, c.largest);
        n.op(fb::OpType_TopKV2, inputs, {"v", "i"}, fb::OpParameter_TopKV2, param.Union());
        auto out = n.run({"v", "i"}, {{"x", {1, 3, 3, 0, 3, 2, 2, 2, 2, 2}}});
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["v"].dims, c.dims) << c.name;
        EXPECT_EQ(out["v"].values, c.values) << c.name;
        EXPECT_EQ(out["i"].values, c.indices) << c.name;
        EXPECT_EQ(out["i"].type, halide_type_of<int32_t>()) << c.name;
    }
}

// The last axis has extent 5, so 6 is the first k too large; -1 covers the lower end, where 0 is
// still accepted and gives an empty result.
TEST(TopKV2, RefusesKBeyondTheAxis) {
    for (int k : {6, -1}) {
        OpNet n;
        n.input("x", {2, 5});
        n.ints("k", {}, {k});
        n.op(fb::OpType_TopKV2, {"x", "k"}, {"v", "i"});
        EXPECT_EQ(n.run({"v"}).code, COMPUTE_SIZE_ERROR) << k;
    }
}
