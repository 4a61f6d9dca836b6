// Pooling and Pooling3D: output extents, window values, count modes and layouts.
#include <gtest/gtest.h>

#include "op_checks.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

// Runs networks built around one pooling op and compares the output's extents, values and layout
// with fixed numbers. A parameter struct goes through the matching build overload into the
// network's own flatbuffer; pool and pool3D pack the NCHW input, run the op and hand back the
// outcome. The case tables look at the outcome's code before they read the output. The factory
// tests run no network for their bad parameters: they hand build to factoryError, where an empty
// string means the op was accepted.
struct PoolParams {
    fb::PoolType type = fb::PoolType_MAXPOOL;
    int kernelY = 2, kernelX = 2, strideY = 2, strideX = 2, padY = 0, padX = 0;
    fb::PoolPadType padType = fb::PoolPadType_CAFFE;
    bool ceil = false;
    std::vector<int> pads;  // none when empty
    fb::AvgPoolCountType count = fb::AvgPoolCountType_DEFAULT;
    bool global = false;
};

// Horizontal values go before vertical ones here, the reverse of the order in PoolParams. They are
// all ints, so a swapped pair would still compile and would show only in cases whose two axes
// differ, such as "valid". An empty pads vector becomes a null pointer, which leaves the field out
// of the buffer, so that padX and padY decide the padding.
flatbuffers::Offset<fb::Pool> build(flatbuffers::FlatBufferBuilder& fbb, const PoolParams& s) {
    return fb::CreatePoolDirect(fbb, s.padX, s.padY, s.global, s.kernelX, s.kernelY, s.strideX, s.strideY, s.type,
                                s.padType, fb::DataType_DT_FLOAT, s.ceil, s.pads.empty() ? nullptr : &s.pads, s.count);
}

// Pools an NCHW input, packed first as a convolution's output would be.
OpOutcome pool(const PoolParams& s, const std::vector<int>& dims, const std::vector<float>& x) {
    OpNet net;
    net.input("x", dims);
    net.packed("x", "xp");
    // The parameter must be built in the net's own builder, since a flatbuffers offset means
    // nothing in another one.
    net.op(fb::OpType_Pooling, {"xp"}, {"y"}, fb::OpParameter_Pool, build(net.fbb(), s).Union());
    return net.runY({{"x", x}});
}

PoolParams average(PoolParams s) {
    s.type = fb::PoolType_AVEPOOL;
    return s;
}

}  // namespace

// An extent is (input + padding - kernel) / stride + 1, with the division rounded down, or up when
// ceil is set. For 5 with a kernel and stride of 2 that is 3 / 2, giving 2 or 3 outputs. With one
// pad on each side it is 5 / 2 rounded up, plus 1 = 4, and the fourth window starts at -1 + 3 * 2
// = 5, just past the last input at 4. SAME ignores the kernel: 7 / 2 rounded up is 4.
TEST(Pooling, OutputExtentsFollowMNNRounding) {
    struct Case {
        const char* name;
        int h, w;
        PoolParams params;
        std::vector<int> hw;  // empty: no shape
    };
    PoolParams ceil;
    ceil.ceil = true;
    PoolParams ceilPadded = ceil;
    ceilPadded.padY = ceilPadded.padX = 1;
    PoolParams same;
    same.kernelY = same.kernelX = 3;
    same.padType = fb::PoolPadType_SAME;
    PoolParams valid;
    // strideY stays 2 and kernelX stays 2, so the two axes differ: height (7 - 3) / 2 + 1 = 3,
    // width (8 - 2) / 1 + 1 = 7.
    valid.kernelY = 3, valid.strideX = 1, valid.padType = fb::PoolPadType_VALID;
    PoolParams asymmetric;
    asymmetric.kernelY = asymmetric.kernelX = 3;
    asymmetric.pads = {0, 0, 1, 1};
    PoolParams heightOnly;
    // Two entries are before and after the height, not one per axis: (4 + 2 - 2) / 2 + 1 = 3 rows,
    // while the width stays at 2.
    heightOnly.pads = {1, 1};
    PoolParams bigKernel;
    bigKernel.kernelY = bigKernel.kernelX = 5, bigKernel.padY = bigKernel.padX = 1;
    PoolParams global;
    global.global = true;
    PoolParams validWithPad = valid;
    validWithPad.padX = 1;
    const Case cases[] = {
        {"floor", 5, 5, PoolParams{}, {2, 2}},
        {"ceil", 5, 5, ceil, {3, 3}},
        // Unlike PyTorch, MNN keeps a last window that starts in the padding.
        {"ceil, window starting in the padding", 5, 5, ceilPadded, {4, 4}},
        {"same", 7, 7, same, {4, 4}},
        {"valid", 7, 8, valid, {3, 7}},
        {"pads: top, left, bottom, right", 6, 7, asymmetric, {3, 3}},
        {"two pads pad the height", 4, 4, heightOnly, {3, 2}},
        {"kernel clipped to the padded input", 3, 3, bigKernel, {1, 1}},
        {"global", 3, 5, global, {1, 1}},
        {"explicit padding with VALID", 7, 8, validWithPad, {}},
    };
    for (auto& c : cases) {
        auto out = pool(c.params, {1, 1, c.h, c.w}, {});
        // An empty hw marks a case that must fail. It has to leave the loop here, as there is no
        // output shape to compare.
        if (c.hw.empty()) {
            EXPECT_NE(out.code, NO_ERROR) << c.name;
            continue;
        }
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, (std::vector<int>{1, 1, c.hw[0], c.hw[1]})) << c.name;
    }
}

// Cases with the same windows but different padding fields show which divisor applies. In the
// padded 3x3 grid the top right window holds only 1 and 2 of its four cells: counting the padding
// gives 3 / 4 = 0.75, leaving it out gives 3 / 2 = 1.5.
TEST(Pooling, WindowValuesAndDivisors) {
    struct Case {
        const char* name;
        PoolParams params;
        std::vector<int> dims;
        std::vector<float> x, y;
    };
    PoolParams padded;  // 2x2 windows from (-1, -1) over a 3x3 input
    padded.padY = padded.padX = 1;
    // The copy keeps padX and padY at 1, so the windows match those of padded and the results
    // differ only through the pads array and the count mode.
    PoolParams padsArray = padded;
    padsArray.pads = {1, 1, 1, 1};
    PoolParams padsIncluding = padsArray;
    padsIncluding.count = fb::AvgPoolCountType_INCLUDE_PADDING;
    PoolParams trailingPads;
    // Windows start at 0 and 2, so the right and bottom ones run one cell past the input. padX and
    // padY stay 0 here, hence the top right window divides 2 + 5 by two, not four, and gives 3.5.
    trailingPads.pads = {0, 0, 1, 1};
    trailingPads.count = fb::AvgPoolCountType_INCLUDE_PADDING;
    // A row [1, 2, 3] with windows at -1, 1 and 3: the last lies wholly in the padding.
    PoolParams row;
    row.kernelY = row.strideY = 1;
    row.padX = 1;
    // Rounding up is what creates the third window: (3 + 2 - 2) / 2 = 1.5 becomes 2, plus 1.
    // Rounded down, the row would give two outputs and the window in the padding would go
    // untested.
    row.ceil = true;
    // 3x3 windows from (-1, -1) at stride 1 over a 4x4 input: the middle four lie inside it.
    PoolParams three;
    three.kernelY = three.kernelX = 3;
    three.strideY = three.strideX = 1;
    three.padY = three.padX = 1;
    PoolParams threeExcluding = average(three);
    // Border windows then divide by the cells they really cover: the corner averages 0, 1, 4 and 5
    // to 10 / 4 = 2.5, the one beside it six cells to 18 / 6 = 3.
    threeExcluding.count = fb::AvgPoolCountType_EXCLUDE_PADDING;
    const auto grid3 = iota(9), grid4 = iota(16);
    // The last case feeds -1e8, which is below the maximum's starting value, so the result is that
    // start, -16777216, and not the input.
    const Case cases[] = {
        {"max", PoolParams{}, {1, 1, 4, 4}, grid4, {5, 7, 13, 15}},
        {"average", average(PoolParams{}), {1, 1, 4, 4}, grid4, {2.5f, 4.5f, 10.5f, 12.5f}},
        {"max, padded", padded, {1, 1, 3, 3}, grid3, {0, 2, 6, 8}},
        {"average, padX/padY count the padding", average(padded), {1, 1, 3, 3}, grid3, {0, 0.75f, 2.25f, 6}},
        {"average, pads exclude the padding", average(padsArray), {1, 1, 3, 3}, grid3, {0, 1.5f, 4.5f, 6}},
        {"average, pads including padding", average(padsIncluding), {1, 1, 3, 3}, grid3, {0, 0.75f, 2.25f, 6}},
        // INCLUDE_PADDING counts padding after the input only up to padX / padY.
        {"average, trailing pads are not counted", average(trailingPads), {1, 1, 3, 3}, grid3, {2, 3.5f, 6.5f, 8}},
        {"max, window in the padding repeats the edge", row, {1, 1, 1, 3}, {1, 2, 3}, {1, 3, 3}},
        {"average, window in the padding is zero", average(row), {1, 1, 1, 3}, {1, 2, 3}, {0.5f, 2.5f, 0}},
        {"max, 3x3 inside and at the borders", three, {1, 1, 4, 4}, grid4,
         {5, 6, 7, 7, 9, 10, 11, 11, 13, 14, 15, 15, 13, 14, 15, 15}},
        {"average, 3x3 inside and at the borders", threeExcluding, {1, 1, 4, 4}, grid4,
         {2.5f, 3, 4, 4.5f, 4.5f, 5, 6, 6.5f, 8.5f, 9, 10, 10.5f, 10.5f, 11, 12, 12.5f}},
        {"max starts from -2^24", PoolParams{}, {1, 1, 2, 2}, {-1e8f, -1e8f, -1e8f, -1e8f}, {-16777216.0f}},
    };
    for (auto& c : cases) {
        auto out = pool(c.params, c.dims, c.x);
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        expectNear(out["y"].values, c.y, c.name);
    }
}

// Pooling must give back the layout it was fed, both for packed and for NHWC input. The values are
// compared as well, because a right layout tag over wrongly ordered data would pass otherwise.
TEST(Pooling, KeepsTheInputLayout) {
    PoolParams global;
    global.global = true;
    // Five channels: the packed output has three zero lanes in its second group.
    std::vector<float> x = iota(20);
    auto packed = pool(global, {1, 5, 2, 2}, x);
    ASSERT_EQ(packed.code, NO_ERROR);
    EXPECT_EQ(packed["y"].layout, Layout::NC4HW4);
    // Five values, not eight: the zero lanes of the second group must not show up. Channel c holds
    // 4c to 4c + 3, so its maximum is 4c + 3.
    EXPECT_EQ(packed["y"].values, (std::vector<float>{3, 7, 11, 15, 19}));

    OpNet net;
    net.input("x", {1, 3, 2, 2});
    convertTo(net, "x", "xt", fb::MNN_DATA_FORMAT_NHWC);
    net.op(fb::OpType_Pooling, {"xt"}, {"y"}, fb::OpParameter_Pool, build(net.fbb(), average(PoolParams{})).Union());
    auto nhwc = net.runY({{"x", iota(12)}});
    ASSERT_EQ(nhwc.code, NO_ERROR);
    EXPECT_EQ(nhwc["y"].layout, Layout::NHWC);
    // Dims are listed in NHWC order here, so the three channels come last.
    EXPECT_EQ(nhwc["y"].dims, (std::vector<int>{1, 1, 1, 3}));
    EXPECT_EQ(nhwc["y"].values, (std::vector<float>{1.5f, 5.5f, 9.5f}));
}

TEST(Pooling, FactoryRejectsInvalidParameters) {
    // A pool of -1 keeps the type in s; other values are cast unchecked, which lets a case write a
    // number that no named pool type has. Taking s by value keeps such a change out of the
    // caller's struct.
    auto error = [](PoolParams s, int pool = -1) {
        return factoryError(fb::OpType_Pooling, fb::OpParameter_Pool, 1, [&](flatbuffers::FlatBufferBuilder& fbb) {
            if (pool >= 0) s.type = fb::PoolType(pool);
            return build(fbb, s);
        });
    };
    PoolParams zeroKernel, zeroStride, negativePad, negativePads, zeroGlobal;
    zeroKernel.kernelX = 0;
    zeroStride.strideY = 0;
    negativePad.padX = -1;
    negativePads.pads = {0, -1, 0, 0};
    // A global pool takes its window from the input, so zero kernels and strides are no error
    // there, unlike in zeroKernel and zeroStride.
    zeroGlobal.global = true, zeroGlobal.kernelX = zeroGlobal.strideX = 0;
    EXPECT_NE(error(zeroKernel), "");
    EXPECT_NE(error(zeroStride), "");
    EXPECT_NE(error(negativePad), "");
    EXPECT_NE(error(negativePads), "");
    EXPECT_NE(error(PoolParams{}, 7), "");
    EXPECT_EQ(error(zeroGlobal), "");
}

namespace {

struct Pool3DParams {
    fb::PoolType type = fb::PoolType_MAXPOOL;
    std::vector<int> kernels, strides, pads;
    fb::PoolPadType padType = fb::PoolPadType_CAFFE;
    bool global = false;
};

flatbuffers::Offset<fb::Pool3D> build(flatbuffers::FlatBufferBuilder& fbb, const Pool3DParams& s) {
    // The argument must stay a reference: the returned pointer is used after the lambda ends, and
    // with a copy it would dangle.
    auto vec = [](const std::vector<int>& v) { return v.empty() ? nullptr : &v; };
    // Strides come before kernels here, the other way round from Pool3DParams. Both are int
    // vectors, so the compiler would not catch a swap.
    return fb::CreatePool3DDirect(fbb, vec(s.strides), vec(s.kernels), vec(s.pads), s.type, s.padType, s.global);
}

OpOutcome pool3D(const Pool3DParams& s, const std::vector<int>& dims, const std::vector<float>& x) {
    OpNet net;
    net.input("x", dims);
    net.packed("x", "xp");
    net.op(fb::OpType_Pooling3D, {"xp"}, {"y"}, fb::OpParameter_Pool3D, build(net.fbb(), s).Union());
    return net.runY({{"x", x}});
}

}  // namespace

// Results depend on pooling being split into a height-width pass and a depth pass. In the last
// case, width windows at -1 and 1 halve 2, 4, 6, 8 to 1, 2, 3, 4, as their padding counts. The
// depth windows also hold one real value each, but divide by one and leave these numbers as they
// are.
TEST(Pooling3D, PoolsOverEverySpatialDim) {
    struct Case {
        const char* name;
        Pool3DParams params;
        std::vector<int> dims, outDims;
        std::vector<float> x, y;
    };
    Pool3DParams globalAverage{fb::PoolType_AVEPOOL, {}, {}, {}, fb::PoolPadType_CAFFE, true};
    Pool3DParams globalMax = globalAverage;
    globalMax.type = fb::PoolType_MAXPOOL;
    Pool3DParams cube{fb::PoolType_MAXPOOL, {2, 2, 2}, {2, 2, 2}, {0, 0, 0}};
    // Depth 2 and width 2, both padded by one with windows of two at stride two: the
    // height-width pass counts its padding, the depth pass does not.
    Pool3DParams padded{fb::PoolType_AVEPOOL, {2, 1, 2}, {2, 1, 2}, {1, 0, 1}};
    const Case cases[] = {
        // ONNX GlobalAveragePool on a 4-D tensor, as MNN's converter writes it.
        {"global average, 4-D", globalAverage, {1, 5, 1, 2}, {1, 5, 1, 1}, iota(10), {0.5f, 2.5f, 4.5f, 6.5f, 8.5f}},
        {"global average, 5-D", globalAverage, {1, 2, 2, 1, 2}, {1, 2, 1, 1, 1}, iota(8), {1.5f, 5.5f}},
        {"global max, 5-D", globalMax, {1, 1, 2, 2, 2}, {1, 1, 1, 1, 1}, iota(8), {7}},
        {"max cube", cube, {1, 1, 2, 2, 4}, {1, 1, 1, 1, 2}, iota(16), {13, 15}},
        {"average, padding counted in plane only",
         padded,
         {1, 1, 2, 1, 2},
         {1, 1, 2, 1, 2},
         {2, 4, 6, 8},
         {1, 2, 3, 4}},
    };
    for (auto& c : cases) {
        auto out = pool3D(c.params, c.dims, c.x);
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.outDims) << c.name;
        expectNear(out["y"].values, c.y, c.name);
    }
}

// Windows must cover three dims and be positive: two kernels or a zero kernel already stop the
// factory. The rank of the input is not part of the parameters, so that case needs a real run.
TEST(Pooling3D, RejectsMissingWindowsAndNonVolumes) {
    auto error = [](Pool3DParams s) {
        return factoryError(fb::OpType_Pooling3D, fb::OpParameter_Pool3D, 1,
                            [&](flatbuffers::FlatBufferBuilder& fbb) { return build(fbb, s); });
    };
    EXPECT_NE(error(Pool3DParams{fb::PoolType_MAXPOOL, {2, 2}, {1, 1}, {0, 0}}), "");
    EXPECT_NE(error(Pool3DParams{fb::PoolType_MAXPOOL, {2, 2, 0}, {1, 1, 1}, {0, 0, 0}}), "");
    // Windows over three dims need a 5-D input.
    auto out = pool3D(Pool3DParams{fb::PoolType_MAXPOOL, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}}, {1, 1, 2, 2}, iota(4));
    EXPECT_NE(out.code, NO_ERROR);
}
