// Shape, Rank, Size, Reshape, Flatten, Squeeze, Unsqueeze and ExpandDims.
#include <gtest/gtest.h>

#include <functional>

#include "op_net.hpp"
#include "ops/op.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

// Runs a Shape, Rank or Size kernel directly, for an input of these extents and layout
// and the op's default format.
OpOutput report(fb::OpType type, const std::vector<int>& dims, Layout layout, fb::MNN_DATA_FORMAT defaultFormat) {
    // op is a pointer into this builder's buffer, so fbb has to stay alive for as long as op is
    // used.
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<int> in{0}, out{1};
    fbb.Finish(fb::CreateOpDirect(fbb, &in, fb::OpParameter_NONE, 0, "op", &out, type, defaultFormat));
    auto op = flatbuffers::GetRoot<fb::Op>(fbb.GetBufferPointer());
    std::string error;
    auto kernel = findKernelFactory(type)(*op, error);
    Tensor input(0), output(0);
    // The input gets extents, type and layout, but no values are written to it: the numbers
    // expected from these kernels follow from the extents alone.
    TensorUtils::setShape(&input, dims, halide_type_of<float>(), layout);
    OpOutput result;
    // The order matters: inferShape gives the output its extents, allocateOwned then gets memory
    // for them, and run comes last. A failure at any step returns result as it was constructed,
    // and no error code reaches the caller.
    if (!kernel || kernel->inferShape({&input}, {&output}) != NO_ERROR || !TensorUtils::allocateOwned(&output)) return result;
    Workspace ws;
    if (kernel->run({&input}, {&output}, ws) != NO_ERROR) return result;
    result.dims = output.shape();
    result.layout = TensorUtils::layout(&output);
    result.type = output.getType();
    // Elements are read as int32_t whatever type the output reports; result.type carries that
    // separately. The conversion to float is exact for numbers as small as these.
    for (size_t i = 0; i < TensorUtils::elementCount(&output); ++i) result.values.push_back(output.host<int32_t>()[i]);
    return result;
}

// The input's layout and the expected output layout are separate fields because they can differ:
// an NC4HW4 input yields a shape tensor marked NCHW or NHWC.
struct ReportCase {
    const char* name;
    std::vector<int> dims;
    Layout layout;
    fb::MNN_DATA_FORMAT defaultFormat;
    std::vector<float> shape;
    Layout outputLayout;
};

}  // namespace

// An NC4HW4 tensor keeps its extents in NCHW order, so [1,3,2,5] has 3 channels. With default
// format NHWC the 3 moves to the end, giving 1,2,5,3, and the output's layout changes along with
// it. Plain tensors are reported as stored.
TEST(ShapeOps, ShapeReportsExtentsAsMNNDoes) {
    const ReportCase cases[] = {
        {"plain", {1, 3, 2, 5}, Layout::NCHW, fb::MNN_DATA_FORMAT_NCHW, {1, 3, 2, 5}, Layout::NCHW},
        {"nhwc input as stored", {1, 2, 5, 3}, Layout::NHWC, fb::MNN_DATA_FORMAT_NHWC, {1, 2, 5, 3}, Layout::NHWC},
        {"nc4hw4, onnx model", {1, 3, 2, 5}, Layout::NC4HW4, fb::MNN_DATA_FORMAT_NCHW, {1, 3, 2, 5}, Layout::NCHW},
        // Models from TensorFlow read an NC4HW4 tensor's shape in NHWC order.
        {"nc4hw4, tf model", {1, 3, 2, 5}, Layout::NC4HW4, fb::MNN_DATA_FORMAT_NHWC, {1, 2, 5, 3}, Layout::NHWC},
        {"scalar", {}, Layout::NCHW, fb::MNN_DATA_FORMAT_NCHW, {}, Layout::NCHW},
    };
    for (auto& c : cases) {
        auto out = report(fb::OpType_Shape, c.dims, c.layout, c.defaultFormat);
        EXPECT_EQ(out.values, c.shape) << c.name;
        // The output is one-dimensional with one entry per input axis. For the scalar c.shape is
        // empty, so {0} is expected here: a list of no entries, not a scalar.
        EXPECT_EQ(out.dims, std::vector<int>{static_cast<int>(c.shape.size())}) << c.name;
        EXPECT_EQ(out.layout, c.outputLayout) << c.name;
        EXPECT_EQ(out.type, halide_type_of<int32_t>()) << c.name;
    }
}

// NC4HW4 stores channels in groups of four, so the 3 channels of [2,3,4] occupy room for 4. Size
// must still be 2*3*4 = 24 and not the padded 32.
TEST(ShapeOps, RankAndSizeAreInt32Scalars) {
    auto rank = report(fb::OpType_Rank, {2, 3, 4}, Layout::NC4HW4, fb::MNN_DATA_FORMAT_NCHW);
    EXPECT_EQ(rank.dims, std::vector<int>{});
    EXPECT_EQ(rank.values, std::vector<float>{3});
    auto size = report(fb::OpType_Size, {2, 3, 4}, Layout::NC4HW4, fb::MNN_DATA_FORMAT_NCHW);
    EXPECT_EQ(size.values, std::vector<float>{24});
    EXPECT_EQ(size.type, halide_type_of<int32_t>());
}

// Checks the NHWC reordering again, this time with the packed tensor produced inside a net instead
// of a kernel called by hand.
TEST(ShapeOps, ShapeOfAPackedTensorInAModel) {
    OpNet n;
    n.input("x", {1, 3, 2, 5});
    n.packed("x", "p");
    n.op(fb::OpType_Shape, {"p"}, {"y"});  // default format NHWC, as TensorFlow models have
    auto out = n.runY();
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["y"].values, (std::vector<float>{1, 2, 5, 3}));
}

namespace {
// Failure needs its own flag, because an empty expected list is also the valid shape of a scalar.
struct ReshapeCase {
    const char* name;
    std::vector<int> input, target;
    std::vector<int> expected;
    bool fails = false;
};

// Builds and runs a one-op net whose target comes from the op's parameter (constDims) or from a
// second input (shapeInput). The callers pass one and leave the other null; a null constDims
// leaves the field out of the parameter. shapeFormat marks the shape tensor only, while the
// parameter's own format stays NCHW.
OpOutcome reshape(const std::vector<int>& input, const std::vector<int>* constDims, const std::vector<int>* shapeInput,
                  fb::MNN_DATA_FORMAT shapeFormat = fb::MNN_DATA_FORMAT_NCHW) {
    OpNet n;
    n.input("x", input);
    std::vector<std::string> inputs = {"x"};
    if (shapeInput) {
        n.ints("s", {static_cast<int>(shapeInput->size())}, *shapeInput, shapeFormat);
        inputs.push_back("s");
    }
    auto param = fb::CreateReshapeDirect(n.fbb(), constDims, fb::MNN_DATA_FORMAT_NCHW);
    n.op(fb::OpType_Reshape, inputs, {"y"}, fb::OpParameter_Reshape, param.Union());
    // Starting at 1 gives a scalar input its single value, and an extent of 0 brings the count to
    // 0.
    int count = 1;
    for (int d : input) count *= d;
    return n.runY({{"x", iota(count)}});
}
}  // namespace

// For [2,3,4], target {0,-1,2} copies the 2 and infers 24/(2*2) = 6. In {-1,-1,3} the first -1
// becomes 1 and the last 24/3 = 8. Some failing rows have a matching element count on purpose:
// {-2,-12} multiplies to 24 and ten ones to 1, so a check of the product alone would let them
// through.
TEST(ShapeOps, ReshapeResolvesZeroAndMinusOne) {
    const ReshapeCase cases[] = {
        {"0 copies, -1 infers", {2, 3, 4}, {0, -1, 2}, {2, 6, 2}},
        {"flat", {2, 3, 4}, {-1}, {24}},
        {"two -1: only the last is inferred", {2, 3, 4}, {-1, -1, 3}, {1, 8, 3}},
        {"-1 with empty input", {2, 0, 4}, {0, -1}, {2, 0}},
        {"scalar", {1}, {}, {}},
        {"count mismatch", {2, 3, 4}, {7, 3}, {}, true},
        {"-1 leaves a remainder", {2, 3, 4}, {5, -1}, {}, true},
        {"0 beyond the input's rank", {2, 12}, {0, 0, 0}, {}, true},
        {"negative extent", {2, 3, 4}, {-2, -12}, {}, true},
        {"more than 9 dims", {1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {}, true},
    };
    for (auto& c : cases) {
        // Both sources of the target must obey the same rules, so each row runs once with a
        // constant and once with a shape input.
        for (bool fromInput : {false, true}) {
            auto out = fromInput ? reshape(c.input, nullptr, &c.target) : reshape(c.input, &c.target, nullptr);
            if (c.fails) {
                EXPECT_EQ(out.code, COMPUTE_SIZE_ERROR) << c.name;
                continue;
            }
            ASSERT_EQ(out.code, NO_ERROR) << c.name;
            EXPECT_EQ(out["y"].dims, c.expected) << c.name;
            // Sized from the actual output, so this line checks order only; the extents above
            // settle the count.
            EXPECT_EQ(out["y"].values, iota(static_cast<int>(out["y"].values.size()))) << c.name;
        }
    }
}

// In an NHWC shape tensor a 0 is an extent of zero, not a request to copy. {0,-1,2} would give
// {2,6,2} under NCHW, but here its product is 0 whatever -1 stands for, which can't hold 24
// elements. {2,0,3} is accepted because input and output are both empty.
TEST(ShapeOps, ReshapeTakesZeroLiterallyFromAnNHWCShape) {
    std::vector<int> target = {0, -1, 2};
    EXPECT_EQ(reshape({2, 3, 4}, nullptr, &target, fb::MNN_DATA_FORMAT_NHWC).code, COMPUTE_SIZE_ERROR);
    std::vector<int> explicitTarget = {2, 0, 3};
    auto zeros = reshape({2, 0, 4}, nullptr, &explicitTarget, fb::MNN_DATA_FORMAT_NHWC);
    ASSERT_EQ(zeros.code, NO_ERROR);
    EXPECT_EQ(zeros["y"].dims, (std::vector<int>{2, 0, 3}));
}

// The constant target is in NCHW order for either dimType; dimType decides the order in which
// elements are read and written. For NHWC, x is read as 0,4,8,1,5,9,2,6,10,3,7,11 and laid into 3
// rows, 2 columns and 2 channels. The first channel then takes every other element, 0,8,5,2,10,7,
// and the second the rest.
TEST(ShapeOps, ReshapeOfPackedInputFollowsDimType) {
    struct Case {
        fb::MNN_DATA_FORMAT dimType;
        std::vector<int> target;
        std::vector<float> values;
    };
    // x [1,3,2,2] = 0..11 in NCHW order; values checked against MNN 3.0.4.
    const Case cases[] = {
        {fb::MNN_DATA_FORMAT_NCHW, {1, 2, 3, 2}, iota(12)},
        {fb::MNN_DATA_FORMAT_NCHW, {1, 12}, iota(12)},
        {fb::MNN_DATA_FORMAT_NHWC, {1, 2, 3, 2}, {0, 8, 5, 2, 10, 7, 4, 1, 9, 6, 3, 11}},
    };
    for (auto& c : cases) {
        OpNet n;
        n.input("x", {1, 3, 2, 2});
        n.packed("x", "p");
        auto param = fb::CreateReshapeDirect(n.fbb(), &c.target, c.dimType);
        n.op(fb::OpType_Reshape, {"p"}, {"y"}, fb::OpParameter_Reshape, param.Union());
        auto out = n.runY({{"x", iota(12)}});
        ASSERT_EQ(out.code, NO_ERROR);
        EXPECT_EQ(out["y"].dims, c.target);
        // The output stays packed even when the target has only two axes, as in {1,12}.
        EXPECT_EQ(out["y"].layout, Layout::NC4HW4);
        EXPECT_EQ(out["y"].values, c.values);
    }
}

// Unlike a constant target, the shape input here is itself in NHWC order and is turned round to
// [1,3,2,2]. That equals x's own shape, so reading and writing in the same order leaves the values
// unchanged.
TEST(ShapeOps, ReshapeOfPackedInputReadsAnNHWCTargetShape) {
    OpNet n;
    n.input("x", {1, 3, 2, 2});
    n.packed("x", "p");
    n.ints("s", {4}, {1, 2, 2, 3});  // NHWC for [1,3,2,2]
    auto param = fb::CreateReshapeDirect(n.fbb(), nullptr, fb::MNN_DATA_FORMAT_NHWC);
    n.op(fb::OpType_Reshape, {"p", "s"}, {"y"}, fb::OpParameter_Reshape, param.Union());
    auto out = n.runY({{"x", iota(12)}});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["y"].dims, (std::vector<int>{1, 3, 2, 2}));
    EXPECT_EQ(out["y"].values, iota(12));
}

namespace {
// addOp adds the op under test to a net that already has x, and must name its output y. It is a
// function because an op's parameter has to be built in the builder of the net it goes into, which
// doesn't exist yet when the table is made.
struct ViewCase {
    const char* name;
    std::function<void(OpNet&)> addOp;
    std::vector<int> expected;
    bool fails = false;
};

// Axes 0 and 2 have extent 1 and axes 1 and 3 don't, so squeezing can both succeed and fail on
// this input.
OpNet viewNet(const std::function<void(OpNet&)>& addOp) {
    OpNet n;
    n.input("x", {1, 3, 1, 2});
    addOp(n);
    return n;
}

std::function<void(OpNet&)> flatten(int axis, int endAxis) {
    return [=](OpNet& n) {
        n.op(fb::OpType_Flatten, {"x"}, {"y"}, fb::OpParameter_Flatten, fb::CreateFlatten(n.fbb(), axis, endAxis).Union());
    };
}
// The closure owns a copy of axes, since it runs after this function has returned. An empty list
// is still written to the parameter, as a list of no entries and not as a missing one.
std::function<void(OpNet&)> squeezeLike(fb::OpType type, std::vector<int> axes) {
    return [=](OpNet& n) {
        auto param = fb::CreateSqueezeParamDirect(n.fbb(), &axes);
        n.op(type, {"x"}, {"y"}, fb::OpParameter_SqueezeParam, param.Union());
    };
}
std::function<void(OpNet&)> expandDims(int axis) {
    return [=](OpNet& n) {
        auto param = fb::CreateExpandDims(n.fbb(), fb::DataType_DT_FLOAT, fb::DataType_DT_INT32, axis);
        n.op(fb::OpType_ExpandDims, {"x"}, {"y"}, fb::OpParameter_ExpandDims, param.Union());
    };
}
// Gives the axes as a second input and adds no op parameter, so the kernel has only the tensor to
// go by.
std::function<void(OpNet&)> withAxesInput(fb::OpType type, std::vector<int> axes) {
    return [=](OpNet& n) {
        n.ints("a", {static_cast<int>(axes.size())}, axes);
        n.op(type, {"x", "a"}, {"y"});
    };
}
}  // namespace

// An endAxis of 0 splits the shape in two at axis: at 2 this gives 1*3 and 1*2, at 4 it gives 6
// and an empty product of 1. Other ends merge axis to endAxis inclusive. Unsqueeze axes count in
// the output's rank: with two of them that is 6, so -1 means 5, and {1,3} puts ones at output
// positions 1 and 3.
TEST(ShapeOps, ViewsRearrangeExtentsOnly) {
    // x is [1,3,1,2].
    const ViewCase cases[] = {
        {"flatten onnx axis 2", flatten(2, 0), {3, 2}},
        {"flatten onnx axis = rank", flatten(4, 0), {6, 1}},
        {"flatten 1..-1", flatten(1, -1), {1, 6}},
        {"flatten 1..2", flatten(1, 2), {1, 3, 2}},
        {"flatten axis beyond rank", flatten(5, 0), {}, true},
        {"flatten axis after endAxis", flatten(2, 1), {}, true},
        {"squeeze -2", squeezeLike(fb::OpType_Squeeze, {-2}), {1, 3, 2}},
        {"squeeze all unit axes", squeezeLike(fb::OpType_Squeeze, {}), {3, 2}},
        {"squeeze from input", withAxesInput(fb::OpType_Squeeze, {0, 2}), {3, 2}},
        {"squeeze a non-unit axis", squeezeLike(fb::OpType_Squeeze, {1}), {}, true},
        {"squeeze out of range", squeezeLike(fb::OpType_Squeeze, {4}), {}, true},
        {"unsqueeze 0,-1", squeezeLike(fb::OpType_Unsqueeze, {0, -1}), {1, 1, 3, 1, 2, 1}},
        {"unsqueeze 1,3", squeezeLike(fb::OpType_Unsqueeze, {1, 3}), {1, 1, 3, 1, 1, 2}},
        {"unsqueeze nothing", squeezeLike(fb::OpType_Unsqueeze, {}), {1, 3, 1, 2}},
        {"unsqueeze from input", withAxesInput(fb::OpType_Unsqueeze, {-1}), {1, 3, 1, 2, 1}},
        {"unsqueeze twice at one place", squeezeLike(fb::OpType_Unsqueeze, {0, 0}), {}, true},
        {"unsqueeze out of range", squeezeLike(fb::OpType_Unsqueeze, {6}), {}, true},
        {"unsqueeze beyond 9 dims", squeezeLike(fb::OpType_Unsqueeze, {0, 1, 2, 3, 4, 5}), {}, true},
        {"expand dims -1", expandDims(-1), {1, 3, 1, 2, 1}},
        {"expand dims 1", expandDims(1), {1, 1, 3, 1, 2}},
        {"expand dims from input", withAxesInput(fb::OpType_ExpandDims, {0}), {1, 1, 3, 1, 2}},
        {"expand dims out of range", expandDims(6), {}, true},
    };
    for (auto& c : cases) {
        auto out = viewNet(c.addOp).runY({{"x", iota(6)}});
        if (c.fails) {
            EXPECT_EQ(out.code, COMPUTE_SIZE_ERROR) << c.name;
            continue;
        }
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.expected) << c.name;
        // Whatever the new extents, the six values must come out in their input order.
        EXPECT_EQ(out["y"].values, iota(6)) << c.name;
    }
}

// A parameter that is absent gives INVALID_VALUE, whereas extents or axes that don't fit give
// COMPUTE_SIZE_ERROR in the tests above.
TEST(ShapeOps, RefusesOpsWithoutTheirParameters) {
    OpNet n;
    n.input("x", {2, 3});
    n.op(fb::OpType_Reshape, {"x"}, {"y"});  // no target shape at all
    EXPECT_EQ(n.runY().code, INVALID_VALUE);
    OpNet m;
    m.input("x", {2, 3});
    m.op(fb::OpType_Flatten, {"x"}, {"y"});
    EXPECT_EQ(m.runY().code, INVALID_VALUE);
}
