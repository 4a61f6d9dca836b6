// Concat, StridedSlice, SliceTf, Slice, Pack, Unpack, Permute, Transpose, Tile,
// BroadcastTo, GatherV2, Gather, Range, Fill and ZerosLike. Expected values for the
// tricky rules (StridedSlice clamping and masks, Slice source types, Concat axes) were
// checked against MNN 3.0.4.
#include <gtest/gtest.h>

#include <optional>

#include "op_net.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

// Gives 1 for an empty list, as a scalar has one element, and 0 as soon as one extent is 0.
int countOf(const std::vector<int>& dims) {
    int n = 1;
    for (int d : dims) n *= d;
    return n;
}

// Bit i of each mask applies to entry i of begin, end and strides, so shrink = 2 concerns the
// second entry. The tables fill these fields by position: {0, 0, 0, 0, 1} sets shrink and {0, 0,
// 0, 1} sets newAxis.
struct Masks {
    int begin = 0, end = 0, ellipsis = 0, newAxis = 0, shrink = 0;
};

// The refusal table leaves dims and values empty, and its test looks at the error code only.
struct SliceCase {
    const char* name;
    std::vector<int> input, begin, end, strides;
    Masks masks;
    std::vector<int> dims;
    std::vector<float> values;  // of an input holding 0, 1, 2, ...
};

// StridedSlice as TensorFlow's converter writes it (fromType 0).
OpOutcome stridedSlice(const SliceCase& c) {
    OpNet n;
    n.input("x", c.input);
    // begin, end and strides need equal lengths, as k is taken from begin for all three. It may be
    // smaller than the input's rank; the remaining axes are then taken whole.
    const int k = static_cast<int>(c.begin.size());
    n.ints("b", {k}, c.begin);
    n.ints("e", {k}, c.end);
    n.ints("s", {k}, c.strides);
    auto p = fb::CreateStridedSliceParam(n.fbb(), fb::DataType_DT_INT32, fb::DataType_DT_FLOAT, c.masks.begin, c.masks.end,
                                         c.masks.ellipsis, c.masks.newAxis, c.masks.shrink, 0);
    n.op(fb::OpType_StridedSlice, {"x", "b", "e", "s"}, {"y"}, fb::OpParameter_StridedSliceParam, p.Union());
    return n.runY({{"x", iota(countOf(c.input))}});
}

}  // namespace

// With a positive stride the sizes match (end - begin - 1) / stride + 1 in truncating division,
// with end raised to at least begin: 2:2 gives -1 + 1 = 0, but 2:2:2 gives 0 + 1 = 1. A begin of
// -7 on extent 5 wraps to 3 instead of clamping to 0. With a negative stride, a negative end
// stands for the place before element 0, so 4:-1:-1 yields all five elements. Elements sized but
// lying outside the input come out as zero.
TEST(TensorOps, StridedSliceClampsAndMasksAsMNN) {
    const SliceCase cases[] = {
        {"1:4", {5}, {1}, {4}, {1}, {}, {3}, {1, 2, 3}},
        {"::2", {5}, {0}, {5}, {2}, {}, {3}, {0, 2, 4}},
        {"2:2 is empty", {5}, {2}, {2}, {1}, {}, {0}, {}},
        {"2:2:2 keeps one element", {5}, {2}, {2}, {2}, {}, {1}, {2}},
        {"3:1:2 sizes one element, never read", {5}, {3}, {1}, {2}, {}, {1}, {0}},
        {"5:5:2 reads past the end: zero", {5}, {5}, {5}, {2}, {}, {1}, {0}},
        {"-2:", {5}, {-2}, {5}, {1}, {}, {2}, {3, 4}},
        {"-7 wraps modulo the extent", {5}, {-7}, {5}, {1}, {}, {2}, {3, 4}},
        {":-1", {5}, {0}, {-1}, {1}, {}, {4}, {0, 1, 2, 3}},
        {":-9 is empty", {5}, {0}, {-9}, {1}, {}, {0}, {}},
        {"end clamps", {5}, {1}, {100}, {1}, {}, {4}, {1, 2, 3, 4}},
        {"::-1 by masks", {5}, {0}, {0}, {-1}, {1, 1}, {5}, {4, 3, 2, 1, 0}},
        {"4:-1:-1, end -1 means before 0", {5}, {4}, {-1}, {-1}, {}, {5}, {4, 3, 2, 1, 0}},
        {"4:-2:-1 as well", {5}, {4}, {-2}, {-1}, {}, {5}, {4, 3, 2, 1, 0}},
        {"3:0:-1", {5}, {3}, {0}, {-1}, {}, {3}, {3, 2, 1}},
        {"4:0:-2", {5}, {4}, {0}, {-2}, {}, {2}, {4, 2}},
        {"2:1:-2", {5}, {2}, {1}, {-2}, {}, {1}, {2}},
        {"4:3:-1", {5}, {4}, {3}, {-1}, {}, {1}, {4}},
        {"10:-10:-1", {5}, {10}, {-10}, {-1}, {}, {5}, {4, 3, 2, 1, 0}},
        {"reverse by begin mask", {5}, {0}, {1}, {-1}, {1}, {3}, {4, 3, 2}},
        {"1:4:-1 is empty", {5}, {1}, {4}, {-1}, {}, {0}, {}},
        {"fewer entries than axes", {3, 4}, {1}, {3}, {1}, {}, {2, 4}, {4, 5, 6, 7, 8, 9, 10, 11}},
        {"shrink a row", {3, 4}, {1, 0}, {2, 4}, {1, 1}, {0, 0, 0, 0, 1}, {4}, {4, 5, 6, 7}},
        {"shrink -1", {3, 4}, {-1}, {0}, {1}, {0, 0, 0, 0, 1}, {4}, {8, 9, 10, 11}},
        {"shrink a column", {2, 3}, {0, 2}, {2, 3}, {1, 1}, {0, 0, 0, 0, 2}, {2}, {2, 5}},
        {"shrink to a scalar", {2, 3}, {1, 2}, {2, 3}, {1, 1}, {0, 0, 0, 0, 3}, {}, {5}},
        {"shrink past the end: zero", {3}, {5}, {6}, {1}, {0, 0, 0, 0, 1}, {}, {0}},
        {"new axis first", {3, 4}, {0, 0, 1}, {0, 3, 3}, {1, 1, 1}, {0, 0, 0, 1}, {1, 3, 2}, {1, 2, 5, 6, 9, 10}},
        {"new axis, then a wrapped begin (MNN reads past the input)", {3, 4}, {0, -1}, {0, 3}, {1, 1}, {0, 0, 0, 1}, {1, 1, 4}, {8, 9, 10, 11}},
        {"reverse the inner axis", {3, 4}, {0, 3}, {3, 0}, {1, -1}, {0, 2}, {3, 4}, {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8}},
        {"reverse the outer axis", {3, 4}, {2, 0}, {0, 4}, {-1, 1}, {1}, {2, 4}, {8, 9, 10, 11, 4, 5, 6, 7}},
        {"...,1:3", {2, 3, 4}, {0, 1}, {0, 3}, {1, 1}, {0, 0, 1}, {2, 3, 2}, {1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}},
        {"1,...", {2, 3, 4}, {1, 0}, {2, 0}, {1, 1}, {0, 0, 2, 0, 1}, {3, 4}, iota(12, 12)},
        {"...,newaxis", {2, 3}, {0, 0}, {0, 0}, {1, 1}, {0, 0, 1, 2}, {2, 1, 3}, iota(6)},
    };
    // A masked entry still takes up its place in all three lists. In "new axis first" entry 0 only
    // adds the unit axis, so entries 1 and 2 address input axes 0 and 1. In "...,1:3" the ellipsis
    // covers axes 0 and 1, which leaves 1:3 for axis 2. A shrunk entry uses its begin alone: begin
    // -1 with end 0 picks row 2.
    for (auto& c : cases) {
        auto out = stridedSlice(c);
        // Ends the whole test at the first case that fails to run, since there would be no output
        // to compare.
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.dims) << c.name;
        EXPECT_EQ(out["y"].values, c.values) << c.name;
    }
}

// The ellipsis mask 3 sets bits 0 and 1, hence two ellipses, and mask 2 with a single entry points
// at an entry that isn't there. 0x1ff makes all nine entries new axes, which with the input's own
// axis comes to 10, one over the limit of 9.
TEST(TensorOps, StridedSliceRefusesWhatItCannotSize) {
    const SliceCase cases[] = {
        {"zero stride", {5}, {0}, {5}, {0}, {}, {}, {}},
        {"more entries than axes", {2}, {0, 0}, {1, 1}, {1, 1}, {}, {}, {}},
        {"two ellipses", {2, 3}, {0, 0}, {1, 1}, {1, 1}, {0, 0, 3}, {}, {}},
        {"ellipsis bit beyond the entries", {2, 3}, {0}, {1}, {1}, {0, 0, 2}, {}, {}},
        {"beyond 9 dims", {1}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1},
         {0, 0, 0, 0x1ff}, {}, {}},
    };
    for (auto& c : cases) EXPECT_EQ(stridedSlice(c).code, COMPUTE_SIZE_ERROR) << c.name;
}

// Starts count from the end when negative: -3 on extent 4 begins at 1, and the end of 1000 is cut
// to 4. For the reversed axis, -1 becomes row 2 and -1000 lies before row 0, so all three rows are
// taken. Without an axes input the entries apply to the first axes in order.
TEST(TensorOps, StridedSliceFromOnnxSlice) {
    struct Case {
        const char* name;
        std::vector<int> begin, end, axes, steps;
        std::vector<int> dims;
        std::vector<float> values;
    };
    // x is [3,4] holding 0..11; fromType 1 takes starts, ends, axes and steps.
    const Case cases[] = {
        {"axis 1 from -3", {-3}, {1000}, {1}, {}, {3, 3}, {1, 2, 3, 5, 6, 7, 9, 10, 11}},
        {"axis 0 reversed", {-1}, {-1000}, {0}, {-1}, {3, 4}, {8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3}},
        {"leading axes, no axes input", {1, 1}, {3, 3}, {}, {}, {2, 2}, {5, 6, 9, 10}},
        {"negative axis, step 2", {0}, {4}, {-1}, {2}, {3, 2}, {0, 2, 4, 6, 8, 10}},
    };
    for (auto& c : cases) {
        OpNet n;
        n.input("x", {3, 4});
        const int k = static_cast<int>(c.begin.size());
        n.ints("b", {k}, c.begin);
        n.ints("e", {k}, c.end);
        std::vector<std::string> inputs = {"x", "b", "e"};
        // Inputs are told apart by position, so steps can only follow an axes tensor, and one is
        // added whenever steps are given. The fallback {0} has a single entry and so fits only a
        // case with one start.
        if (!c.axes.empty() || !c.steps.empty()) {
            n.ints("a", {k}, c.axes.empty() ? std::vector<int>{0} : c.axes);
            inputs.push_back("a");
        }
        if (!c.steps.empty()) {
            n.ints("s", {k}, c.steps);
            inputs.push_back("s");
        }
        auto p = fb::CreateStridedSliceParam(n.fbb(), fb::DataType_DT_INT32, fb::DataType_DT_FLOAT, 0, 0, 0, 0, 0, 1);
        n.op(fb::OpType_StridedSlice, inputs, {"y"}, fb::OpParameter_StridedSliceParam, p.Union());
        auto out = n.runY({{"x", iota(12)}});
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.dims) << c.name;
        EXPECT_EQ(out["y"].values, c.values) << c.name;
    }
}

// The fifth input turns the op from reading a slice into writing one, so y has the extents of x
// and not those of the slice.
TEST(TensorOps, StridedSliceWithAValueWritesIntoTheSlice) {
    // x[:, 1::2] = v, v broadcast along the rows.
    OpNet n;
    n.input("x", {2, 4});
    n.ints("b", {2}, {0, 1});
    n.ints("e", {2}, {2, 4});
    n.ints("s", {2}, {1, 2});
    n.input("v", {1, 2});
    auto p = fb::CreateStridedSliceParam(n.fbb(), fb::DataType_DT_INT32, fb::DataType_DT_FLOAT, 0, 0, 0, 0, 0, 0);
    n.op(fb::OpType_StridedSlice, {"x", "b", "e", "s", "v"}, {"y"}, fb::OpParameter_StridedSliceParam, p.Union());
    // The slice covers columns 1 and 3 of both rows, a [2,2] area. v is [1,2], so its -1 and -2
    // are repeated for the second row, while columns 0 and 2 keep x's values.
    auto out = n.runY({{"x", iota(8)}, {"v", {-1, -2}}});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["y"].dims, (std::vector<int>{2, 4}));
    EXPECT_EQ(out["y"].values, (std::vector<float>{0, -1, 2, -2, 4, -1, 6, -2}));
}

// A negative begin counts from the end and a size of -1 runs to the end: {-1,1} with {1,-1} takes
// row 1, columns 1 and 2. Nothing is clamped, so column 2 with size 2 is refused on extent 3.
// There must be an entry for each axis, unlike in StridedSlice. With INT32_MIN the length, extent
// minus begin, no longer fits in 32 bits, so a check made after that subtraction could be fooled.
TEST(TensorOps, SliceTfTakesBeginAndSize) {
    struct Case {
        std::vector<int> begin, size;
        std::vector<int> dims;
        std::vector<float> values;
        // Empty values can't signal a failure, since a size of 0 is a valid request with an empty
        // result.
        bool fails = false;
    };
    // x is [2,3] holding 0..5.
    const Case cases[] = {
        {{-1, 1}, {1, -1}, {1, 2}, {4, 5}},
        {{0, 0}, {2, 3}, {2, 3}, iota(6)},
        {{0, 1}, {2, 0}, {2, 0}, {}},
        {{0, 2}, {1, 2}, {}, {}, true},
        {{3, 0}, {-1, 1}, {}, {}, true},
        {{INT32_MIN, 0}, {-1, 1}, {}, {}, true},  // "to the end" from far before the start
        {{0}, {1}, {}, {}, true},
    };
    for (auto& c : cases) {
        OpNet n;
        n.input("x", {2, 3});
        n.ints("b", {static_cast<int>(c.begin.size())}, c.begin);
        n.ints("s", {static_cast<int>(c.size.size())}, c.size);
        n.op(fb::OpType_SliceTf, {"x", "b", "s"}, {"y"});
        auto out = n.runY({{"x", iota(6)}});
        if (c.fails) {
            EXPECT_EQ(out.code, COMPUTE_SIZE_ERROR);
            continue;
        }
        ASSERT_EQ(out.code, NO_ERROR);
        EXPECT_EQ(out["y"].dims, c.dims);
        EXPECT_EQ(out["y"].values, c.values);
    }
}

// The same list means different things per source. On extent 5, Caffe's {1,3} are cuts, giving 1,
// 2 and 2 and needing one output more than there are points. TensorFlow's {2,-1,1} are lengths,
// with -1 standing for 5 - 2 - 1 = 2. A lone point is the part length for Torch, the number of
// parts for TensorFlow, and ignored for ONNX. An even split of 5 into 2 gives 2 each and drops the
// last column.
TEST(TensorOps, SliceReadsPointsByTheirSource) {
    struct Case {
        const char* name;
        fb::NetSource source;
        std::vector<int> points;
        int outputs;
        std::vector<int> lengths;  // along axis 1 of x [2,5]; empty: fails
    };
    const Case cases[] = {
        {"caffe: split positions", fb::NetSource_CAFFE, {1, 3}, 3, {1, 2, 2}},
        {"caffe: one output per point and one more", fb::NetSource_CAFFE, {1, 3}, 2, {}},
        {"tensorflow: lengths, one -1", fb::NetSource_TENSORFLOW, {2, -1, 1}, 3, {2, 2, 1}},
        {"onnx: lengths", fb::NetSource_ONNX, {2, 3}, 2, {2, 3}},
        {"torch: one point is the part length", fb::NetSource_TORCH, {2}, 2, {2, 2}},
        {"tensorflow: one point is the part count", fb::NetSource_TENSORFLOW, {5}, 1, {1}},
        {"onnx: no points split evenly", fb::NetSource_ONNX, {}, 2, {2, 2}},
        {"onnx: one point still splits evenly", fb::NetSource_ONNX, {4}, 2, {2, 2}},
        {"lengths beyond the axis", fb::NetSource_ONNX, {3, 3}, 2, {}},
        {"two -1", fb::NetSource_TENSORFLOW, {-1, -1, 1}, 3, {}},
        {"more outputs than lengths", fb::NetSource_ONNX, {2, 3}, 3, {}},
        {"torch parts beyond the axis", fb::NetSource_TORCH, {3}, 2, {}},
    };
    for (auto& c : cases) {
        OpNet n;
        n.input("x", {2, 5});
        // Axis -1 is axis 1 of x. An empty list is passed as null, which leaves the points out of
        // the parameter altogether.
        auto param = fb::CreateSliceDirect(n.fbb(), -1, c.points.empty() ? nullptr : &c.points, c.source);
        std::vector<std::string> outs;
        // The same names serve as the op's outputs and as the list of tensors asked for from run,
        // so the two can't drift apart.
        for (int i = 0; i < c.outputs; ++i) outs.push_back("y" + std::to_string(i));
        n.op(fb::OpType_Slice, {"x"}, outs, fb::OpParameter_Slice, param.Union());
        auto out = n.run(outs, {{"x", iota(10)}});
        if (c.lengths.empty()) {
            EXPECT_EQ(out.code, COMPUTE_SIZE_ERROR) << c.name;
            continue;
        }
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        // start is the column at which the current part begins. x holds row * 5 + column, so
        // Caffe's second part, with start 1 and length 2, must be 1, 2, 6, 7.
        int start = 0;
        for (int i = 0; i < c.outputs; ++i) {
            auto& y = out[outs[i]];
            EXPECT_EQ(y.dims, (std::vector<int>{2, c.lengths[i]})) << c.name;
            std::vector<float> expected;
            for (int row = 0; row < 2; ++row)
                for (int j = 0; j < c.lengths[i]; ++j) expected.push_back(float(row * 5 + start + j));
            EXPECT_EQ(y.values, expected) << c.name << " output " << i;
            start += c.lengths[i];
        }
    }
}

// Lengths given as a tensor are read as lengths even though the source is Torch, where a lone
// point in the parameter would be a part size. The -1 takes what is left: 4 - 1 = 3 elements for
// a, then one for b.
TEST(TensorOps, SliceTakesLengthsFromAnInput) {
    OpNet n;
    n.input("x", {4});
    n.ints("l", {2}, {-1, 1});
    auto param = fb::CreateSliceDirect(n.fbb(), 0, nullptr, fb::NetSource_TORCH);
    n.op(fb::OpType_Slice, {"x", "l"}, {"a", "b"}, fb::OpParameter_Slice, param.Union());
    auto out = n.run({"a", "b"}, {{"x", iota(4)}});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["a"].values, (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(out["b"].values, (std::vector<float>{3}));
}

// Negative axes are accepted down to -rank, so -3 on rank 3 is axis 0. Joining on the last axis
// interleaves rows: a's 0, 1 is followed by b's 10, then 2, 3 by 11. An input with extent 0 on the
// joined axis adds nothing, yet must still match on the others.
TEST(TensorOps, ConcatOnAnyAxis) {
    struct Case {
        const char* name;
        int axis;
        std::vector<int> a, b;
        std::vector<int> dims;
        std::vector<float> values;  // a holds 0.., b holds 10..
    };
    const Case cases[] = {
        {"axis -1", -1, {1, 2, 2}, {1, 2, 1}, {1, 2, 3}, {0, 1, 10, 2, 3, 11}},
        {"axis 0", 0, {1, 2}, {2, 2}, {3, 2}, {0, 1, 10, 11, 12, 13}},
        {"axis -3 of rank 3", -3, {1, 1, 2}, {1, 1, 2}, {2, 1, 2}, {0, 1, 10, 11}},
        {"an empty part", 1, {2, 0}, {2, 1}, {2, 1}, {10, 11}},
    };
    for (auto& c : cases) {
        OpNet n;
        n.input("a", c.a);
        n.input("b", c.b);
        n.op(fb::OpType_Concat, {"a", "b"}, {"y"}, fb::OpParameter_Axis, fb::CreateAxis(n.fbb(), c.axis).Union());
        // b starts at 10, above anything a holds, so a misplaced element shows which input it came
        // from.
        auto out = n.runY({{"a", iota(countOf(c.a))}, {"b", iota(countOf(c.b), 10)}});
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.dims) << c.name;
        EXPECT_EQ(out["y"].values, c.values) << c.name;
    }
}

// Both orders are run so that the packed tensor is once the first input and once the second. Its
// two channels are stored in a group of four, in the order 0, 2, two padding lanes, then 1, 3 and
// padding. Copying its memory as it lies would therefore bring in padding and the wrong order.
TEST(TensorOps, ConcatOfPackedAndPlainInputsKeepsElementOrder) {
    OpNet n;
    n.input("a", {1, 2, 2, 1});
    n.input("b", {1, 1, 2, 1});
    n.packed("a", "pa");
    // One parameter serves both ops, which works because they are built in the same builder.
    auto axis = fb::CreateAxis(n.fbb(), 1);
    n.op(fb::OpType_Concat, {"pa", "b"}, {"y"}, fb::OpParameter_Axis, axis.Union());
    n.op(fb::OpType_Concat, {"b", "pa"}, {"z"}, fb::OpParameter_Axis, axis.Union());
    auto out = n.run({"y", "z"}, {{"a", iota(4)}, {"b", {10, 11}}});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["y"].values, (std::vector<float>{0, 1, 2, 3, 10, 11}));
    EXPECT_EQ(out["z"].values, (std::vector<float>{10, 11, 0, 1, 2, 3}));
}

// The first row differs on an axis that isn't joined, the second has ranks 2 and 1, and the third
// names axis 2 where only 0 and 1 exist.
TEST(TensorOps, ConcatRefusesMismatchedInputs) {
    struct Case {
        const char* name;
        int axis;
        std::vector<int> a, b;
    };
    const Case cases[] = {
        {"other extents differ", 0, {1, 2}, {1, 3}},
        {"ranks differ", 0, {1, 2}, {2}},
        {"axis out of range", 2, {1, 2}, {1, 2}},
    };
    for (auto& c : cases) {
        OpNet n;
        n.input("a", c.a);
        n.input("b", c.b);
        n.op(fb::OpType_Concat, {"a", "b"}, {"y"}, fb::OpParameter_Axis, fb::CreateAxis(n.fbb(), c.axis).Union());
        EXPECT_EQ(n.runY().code, COMPUTE_SIZE_ERROR) << c.name;
    }
    // Extents and axis are valid here, so only the element types, int32 against the default of
    // input(), can be the cause of the refusal.
    OpNet types;
    types.input("a", {2});
    types.input("b", {2}, fb::DataType_DT_INT32);
    types.op(fb::OpType_Concat, {"a", "b"}, {"y"}, fb::OpParameter_Axis, fb::CreateAxis(types.fbb(), 0).Union());
    EXPECT_EQ(types.runY().code, COMPUTE_SIZE_ERROR);
}

// Pack's axis counts in the output, which has one axis more than the inputs: -1 puts the new axis
// last, giving [2,3,2] with values paired as 0,10 and 1,11. Unpack removes its axis, so splitting
// [2,3] on axis 1 yields three tensors of 2 elements.
TEST(TensorOps, PackAndUnpack) {
    OpNet n;
    n.input("a", {2, 3});
    n.input("b", {2, 3});
    auto pack = fb::CreatePackParam(n.fbb(), fb::DataType_DT_FLOAT, -1);
    n.op(fb::OpType_Pack, {"a", "b"}, {"p"}, fb::OpParameter_PackParam, pack.Union());
    n.op(fb::OpType_Unpack, {"a"}, {"u0", "u1", "u2"}, fb::OpParameter_Axis, fb::CreateAxis(n.fbb(), 1).Union());
    n.op(fb::OpType_Unpack, {"b"}, {"v0"}, fb::OpParameter_Axis, fb::CreateAxis(n.fbb(), 0).Union());
    auto out = n.run({"p", "u0", "u1", "u2", "v0"}, {{"a", iota(6)}, {"b", iota(6, 10)}});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["p"].dims, (std::vector<int>{2, 3, 2}));
    EXPECT_EQ(out["p"].values, (std::vector<float>{0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15}));
    EXPECT_EQ(out["u0"].values, (std::vector<float>{0, 3}));
    EXPECT_EQ(out["u2"].values, (std::vector<float>{2, 5}));
    EXPECT_EQ(out["v0"].dims, (std::vector<int>{3}));  // fewer outputs than slices
    EXPECT_EQ(out["v0"].values, (std::vector<float>{10, 11, 12}));

    // Both inputs have six elements, so comparing counts wouldn't be enough to refuse them; the
    // extents have to agree axis by axis.
    OpNet mismatch;
    mismatch.input("a", {2, 3});
    mismatch.input("b", {3, 2});
    mismatch.op(fb::OpType_Pack, {"a", "b"}, {"y"}, fb::OpParameter_PackParam,
                fb::CreatePackParam(mismatch.fbb(), fb::DataType_DT_FLOAT, 0).Union());
    EXPECT_EQ(mismatch.runY().code, COMPUTE_SIZE_ERROR);
    // Fewer outputs than slices are fine, but here three outputs are asked of an axis with extent
    // 2. Requesting only y from run makes no difference to the refusal.
    OpNet tooMany;
    tooMany.input("a", {2, 3});
    tooMany.op(fb::OpType_Unpack, {"a"}, {"y", "z", "w"}, fb::OpParameter_Axis, fb::CreateAxis(tooMany.fbb(), 0).Union());
    EXPECT_EQ(tooMany.run({"y"}).code, COMPUTE_SIZE_ERROR);
}

// Entry i of the order names the input axis that becomes output axis i, so {2,0,1} turns [2,3,2]
// into [2,2,3]. The first half of p is everything at index 0 of x's last axis: 0, 2, 4, 6, 8, 10.
TEST(TensorOps, PermuteAndTranspose) {
    OpNet n;
    n.input("x", {2, 3, 2});
    std::vector<int> order = {2, 0, 1};
    n.op(fb::OpType_Permute, {"x"}, {"p"}, fb::OpParameter_Permute, fb::CreatePermuteDirect(n.fbb(), &order).Union());
    // Reversing [2,3,2] gives the same extents again, so only the values of r can show that the
    // axes were swapped.
    n.op(fb::OpType_Permute, {"x"}, {"r"}, fb::OpParameter_Permute, fb::CreatePermute(n.fbb()).Union());
    n.ints("perm", {3}, {1, 0, 2});
    n.op(fb::OpType_Transpose, {"x", "perm"}, {"t"});
    auto out = n.run({"p", "r", "t"}, {{"x", iota(12)}});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["p"].dims, (std::vector<int>{2, 2, 3}));
    EXPECT_EQ(out["p"].values, (std::vector<float>{0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}));
    EXPECT_EQ(out["r"].dims, (std::vector<int>{2, 3, 2}));  // no order: axes reversed
    EXPECT_EQ(out["r"].values, (std::vector<float>{0, 6, 2, 8, 4, 10, 1, 7, 3, 9, 5, 11}));
    EXPECT_EQ(out["t"].values, (std::vector<float>{0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11}));

    // A repeated axis, too few entries, and axis 3 on a tensor of rank 3: each breaks the rule
    // that the list is a permutation of all the input's axes.
    for (auto perm : {std::vector<int>{0, 0, 1}, std::vector<int>{0, 1}, std::vector<int>{0, 1, 3}}) {
        OpNet bad;
        bad.input("x", {2, 3, 2});
        bad.ints("perm", {static_cast<int>(perm.size())}, perm);
        bad.op(fb::OpType_Transpose, {"x", "perm"}, {"y"});
        EXPECT_EQ(bad.runY().code, COMPUTE_SIZE_ERROR);
    }
}

// Tile takes a multiple per axis and doesn't fill in missing ones, so {2} is refused for rank 2; a
// multiple of 0 is valid and leaves an empty tensor. BroadcastTo takes a target shape and lines it
// up with the input from the last axis, so {1} against [2,3] leaves the input as it is.
TEST(TensorOps, TileAndBroadcastTo) {
    struct Case {
        const char* name;
        fb::OpType type;
        std::vector<int> input, arg;
        std::vector<int> dims;
        std::vector<float> values;
        bool fails = false;
    };
    const Case cases[] = {
        {"tile", fb::OpType_Tile, {2, 3}, {2, 2}, {4, 6}, {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}},
        {"tile by zero", fb::OpType_Tile, {2, 3}, {0, 1}, {0, 3}, {}},
        {"tile, negative multiple", fb::OpType_Tile, {2, 3}, {-1, 1}, {}, {}, true},
        {"tile, multiples of another rank", fb::OpType_Tile, {2, 3}, {2}, {}, {}, true},
        {"broadcast up a rank", fb::OpType_BroadcastTo, {2, 3}, {2, 1, 3}, {2, 2, 3}, {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}},
        {"broadcast a unit axis", fb::OpType_BroadcastTo, {2, 1}, {2, 3}, {2, 3}, {0, 0, 0, 1, 1, 1}},
        {"shorter shape keeps the input", fb::OpType_BroadcastTo, {2, 3}, {1}, {2, 3}, iota(6)},
        {"broadcast conflict", fb::OpType_BroadcastTo, {2, 3}, {2, 2}, {}, {}, true},
    };
    for (auto& c : cases) {
        OpNet n;
        n.input("x", c.input);
        // For either op the argument is a one-dimensional int tensor; only its meaning differs,
        // multiples for Tile and extents for BroadcastTo.
        n.ints("a", {static_cast<int>(c.arg.size())}, c.arg);
        n.op(c.type, {"x", "a"}, {"y"});
        auto out = n.runY({{"x", iota(countOf(c.input))}});
        if (c.fails) {
            EXPECT_EQ(out.code, COMPUTE_SIZE_ERROR) << c.name;
            continue;
        }
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.dims) << c.name;
        EXPECT_EQ(out["y"].values, c.values) << c.name;
    }
}

// Neither -1 nor 4 lies in 0 to 3, so rows 0 and 2 of the output are zero. A negative index is not
// counted from the end, and an index out of range is not an error.
TEST(TensorOps, GatherZeroesIndicesOutsideTheAxis) {
    OpNet n;
    n.input("x", {4, 2});
    n.input("i", {4}, fb::DataType_DT_INT32);
    n.op(fb::OpType_GatherV2, {"x", "i"}, {"y"});
    auto out = n.runY({{"x", iota(8)}, {"i", {-1, 3, 4, 1}}});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["y"].dims, (std::vector<int>{4, 2}));
    EXPECT_EQ(out["y"].values, (std::vector<float>{0, 0, 6, 7, 0, 0, 2, 3}));
}

// The output's extents are those of params with the gathered axis replaced by all of the indices'
// extents: [3,2] with [2,2] indices gives [2,2,2], and a scalar index removes the axis. An axis of
// -1 works for rank 2, where it means 1, but is refused for rank 1, where it equals -rank.
TEST(TensorOps, GatherAxisRules) {
    struct Case {
        const char* name;
        std::vector<int> params, indices, indexValues;
        int axisInput;           // -100: none
        // Optional because 0 and -1 are both real axes in the table, so no plain number could
        // stand for an absent parameter.
        std::optional<int> axisParam;
        std::vector<int> dims;
        std::vector<float> values;
        bool fails = false;
    };
    const Case cases[] = {
        {"axis from input", {3, 4}, {2}, {2, 0}, 1, std::nullopt, {3, 2}, {2, 0, 6, 4, 10, 8}},
        {"axis parameter wins", {3, 4}, {2}, {2, 0}, 1, 0, {2, 4}, {8, 9, 10, 11, 0, 1, 2, 3}},
        {"scalar index drops the axis", {3, 4}, {}, {1}, -100, -1, {3}, {1, 5, 9}},
        {"2-D indices", {3, 2}, {2, 2}, {0, 1, 2, 0}, -100, std::nullopt, {2, 2, 2}, {0, 1, 2, 3, 4, 5, 0, 1}},
        {"axis -rank is refused", {4}, {1}, {0}, -100, -1, {}, {}, true},
        {"axis beyond the rank", {4}, {1}, {0}, 1, std::nullopt, {}, {}, true},
    };
    for (auto& c : cases) {
        OpNet n;
        n.input("x", c.params);
        n.ints("i", c.indices, c.indexValues);
        std::vector<std::string> inputs = {"x", "i"};
        if (c.axisInput != -100) {
            // The axis goes in as a scalar tensor: no extents, one value.
            n.ints("a", {}, {c.axisInput});
            inputs.push_back("a");
        }
        // The op parameter takes precedence over an axis input when both are given. With neither,
        // as in the 2-D indices case, the op gathers along axis 0.
        if (c.axisParam) n.op(fb::OpType_GatherV2, inputs, {"y"}, fb::OpParameter_Axis, fb::CreateAxis(n.fbb(), *c.axisParam).Union());
        else n.op(fb::OpType_GatherV2, inputs, {"y"});
        auto out = n.runY({{"x", iota(countOf(c.params))}});
        if (c.fails) {
            EXPECT_EQ(out.code, COMPUTE_SIZE_ERROR) << c.name;
            continue;
        }
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.dims) << c.name;
        EXPECT_EQ(out["y"].values, c.values) << c.name;
    }
}

// The parameter asks for axis 1, yet rows 2 and 0 are expected, which is axis 0. Obeying the
// parameter would give [3,2] with 2, 0, 6, 4, 10, 8.
TEST(TensorOps, GatherIgnoresItsOwnAxisParameter) {
    OpNet n;
    n.input("x", {3, 4});
    n.ints("i", {2}, {2, 0});
    auto param = fb::CreateGather(n.fbb(), fb::DataType_DT_INT32, fb::DataType_DT_FLOAT, false, 1);
    n.op(fb::OpType_Gather, {"x", "i"}, {"y"}, fb::OpParameter_Gather, param.Union());
    auto out = n.runY({{"x", iota(12)}});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["y"].dims, (std::vector<int>{2, 4}));
    EXPECT_EQ(out["y"].values, (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3}));
}

// The limit itself is excluded: 0.5 to 2 by 0.5 has 1.5 / 0.5 = 3 elements, and 10 to 1 by -3
// stops at 4. Integer inputs give an integer output. The third range reuses ib, which holds 1, as
// its delta.
TEST(TensorOps, RangeOfFloatsAndInts) {
    OpNet n;
    n.floats("a", {}, {0.5f});
    n.floats("b", {}, {2.0f});
    n.floats("d", {}, {0.5f});
    n.op(fb::OpType_Range, {"a", "b", "d"}, {"f"});
    n.ints("ia", {}, {10});
    n.ints("ib", {}, {1});
    n.ints("id", {}, {-3});
    n.op(fb::OpType_Range, {"ia", "ib", "id"}, {"i"});
    n.ints("up", {}, {5});
    n.op(fb::OpType_Range, {"ia", "up", "ib"}, {"e"});  // limit below start with delta > 0
    auto out = n.run({"f", "i", "e"});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["f"].values, (std::vector<float>{0.5f, 1.0f, 1.5f}));
    EXPECT_EQ(out["i"].values, (std::vector<float>{10, 7, 4}));
    EXPECT_EQ(out["i"].type, halide_type_of<int32_t>());
    EXPECT_EQ(out["e"].dims, std::vector<int>{0});

    // A delta of 0 is refused even though start equals limit, where an empty range might seem a
    // reasonable answer.
    OpNet zero;
    zero.ints("a", {}, {0});
    zero.ints("d", {}, {0});
    zero.op(fb::OpType_Range, {"a", "a", "d"}, {"y"});
    EXPECT_EQ(zero.runY().code, COMPUTE_SIZE_ERROR);
    // Start and limit are ints and delta is a float; the types aren't converted to one another, so
    // the op is refused.
    OpNet mixed;
    mixed.ints("a", {}, {0});
    mixed.floats("d", {}, {1});
    mixed.op(fb::OpType_Range, {"a", "a", "d"}, {"y"});
    EXPECT_EQ(mixed.runY().code, COMPUTE_SIZE_ERROR);
}

TEST(TensorOps, FillAndZerosLike) {
    OpNet n;
    n.ints("shape", {2}, {2, 3});
    // A shape tensor with no entries describes a scalar, so the fill that uses it yields a single
    // value and not an empty tensor.
    n.ints("scalar", {0}, {});
    n.floats("v", {}, {3.5f});
    n.op(fb::OpType_Fill, {"shape", "v"}, {"f"});
    n.op(fb::OpType_Fill, {"scalar", "v"}, {"s"});
    n.input("x", {1, 3, 2, 2});
    n.packed("x", "p");
    n.op(fb::OpType_ZerosLike, {"p"}, {"z"});
    // x starts at 1 so that none of its elements is zero, and a ZerosLike that merely passed its
    // input through would be caught.
    auto out = n.run({"f", "s", "z"}, {{"x", iota(12, 1)}});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["f"].dims, (std::vector<int>{2, 3}));
    EXPECT_EQ(out["f"].values, std::vector<float>(6, 3.5f));
    EXPECT_EQ(out["s"].dims, std::vector<int>{});
    EXPECT_EQ(out["s"].values, std::vector<float>{3.5f});
    EXPECT_EQ(out["z"].layout, Layout::NC4HW4);
    EXPECT_EQ(out["z"].values, std::vector<float>(12, 0.f));

    // Only the -3 is invalid here; both fills above accept a shape tensor and a scalar value of
    // the same kinds.
    OpNet negative;
    negative.ints("shape", {2}, {2, -3});
    negative.floats("v", {}, {1});
    negative.op(fb::OpType_Fill, {"shape", "v"}, {"y"});
    EXPECT_EQ(negative.runY().code, COMPUTE_SIZE_ERROR);
}

// The subgraph ONNX export leaves for x.reshape(x.shape[0], -1), computed during resize.
TEST(TensorOps, ShapeSubgraphFollowsTheInputsExtents) {
    // The target shape is worked out inside the net: Shape gives x's extents, GatherV2 picks the
    // first, Unsqueeze makes it a list again, and Concat adds the -1 for Reshape to infer.
    OpNet n;
    n.input("x", {1, 3, 4, 4});
    n.op(fb::OpType_Shape, {"x"}, {"shape"}, fb::OpParameter_NONE, 0);
    // A scalar index makes the gathered batch a scalar too. That is why the Unsqueeze is needed:
    // Concat refuses inputs whose ranks differ, and rest has rank 1.
    n.ints("zero", {}, {0});
    n.op(fb::OpType_GatherV2, {"shape", "zero"}, {"batch"});
    std::vector<int> front = {0};
    n.op(fb::OpType_Unsqueeze, {"batch"}, {"batch1"}, fb::OpParameter_SqueezeParam,
         fb::CreateSqueezeParamDirect(n.fbb(), &front).Union());
    n.ints("rest", {1}, {-1});
    n.op(fb::OpType_Concat, {"batch1", "rest"}, {"target"}, fb::OpParameter_Axis, fb::CreateAxis(n.fbb(), 0).Union());
    n.op(fb::OpType_Reshape, {"x", "target"}, {"y"}, fb::OpParameter_Reshape,
         fb::CreateReshapeDirect(n.fbb(), nullptr, fb::MNN_DATA_FORMAT_NCHW).Union());
    // The net is declared with batch 1 and run with x resized to [2,3,4,4], or 96 elements. The
    // target must become {2,-1}, hence 96 / 2 = 48; one kept from the declared extents would give
    // [1,96] instead.
    auto out = n.run({"y"}, {{"x", iota(96)}}, {{"x", {2, 3, 4, 4}}});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["y"].dims, (std::vector<int>{2, 48}));
    EXPECT_EQ(out["y"].values, iota(96));
}
