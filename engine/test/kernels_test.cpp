// The fast convolution kernels at every instruction-set level this CPU runs, against the
// plain NCHW reference, on odd sizes.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "conv_reference.hpp"
#include "core/checked.hpp"
#include "simd_levels.hpp"
#include "kernels/conv2d.hpp"
#include "kernels/deconv2d.hpp"
#include "kernels/depthwise.hpp"

using namespace MNN;
using namespace MNN::kernels;
using namespace MNN::test;

namespace {

// Runs the dense, depthwise and transposed convolution kernels on small random inputs and compares
// them with a reference implementation. A table row fixes the geometry by position, so field order
// matters; shapeOf derives the output extents, while refOf and clampOf give the reference and the
// kernel matching output bounds. The matching tests then pack weights and bias, wrap the kernel in
// a lambda and pass it to expectMatches, which packs the input, calls the kernel once per batch
// image, unpacks and compares. Where a kernel takes a level, its weights must be packed for that
// same level.
struct Case {
    const char* name;
    int inC, inH, inW, outC, kH, kW, strideY, strideX, dilateY, dilateX, padTop, padLeft;
    bool relu6 = false;
    int batch = 1;
};

// Output extent of an unpadded-at-the-end convolution axis, as for a CAFFE pad on both sides.
int convExtent(int in, int k, int stride, int dilate, int pad) {
    // The sum is done in 64 bits because its terms can pass int while the result is small: input
    // 3, kernel 3, dilation and padding 1 << 30 give 3 + 2^31 - 2^31 - 1 = 2, so extent 3. With
    // stride 2, input 11, kernel 3 and padding 1 it is 10 / 2 + 1 = 6.
    return int((int64_t(in) + 2 * int64_t(pad) - int64_t(k - 1) * dilate - 1) / stride + 1);
}
int deconvExtent(int in, int k, int stride, int dilate, int pad) {
    // Inverts convExtent when the stride divides evenly: input 4, kernel 3, stride 2, padding 1
    // gives 6 + 2 + 1 - 2 = 7, and convExtent maps 7 back to 4. Here too the terms can pass int
    // before they cancel.
    return int(int64_t(in - 1) * stride + int64_t(k - 1) * dilate + 1 - 2 * int64_t(pad));
}

// The output extents start as 0 and are filled in once the direction is known. The same padding
// counts on both ends of an axis, so padTop also serves as the bottom padding and padLeft as the
// right.
ConvShape shapeOf(const Case& c, bool transposed) {
    ConvShape s{c.inC, c.inH, c.inW, c.outC, 0, 0, c.kH, c.kW, c.strideY, c.strideX, c.dilateY, c.dilateX, c.padTop, c.padLeft};
    auto extent = transposed ? deconvExtent : convExtent;
    s.outH = extent(c.inH, c.kH, c.strideY, c.dilateY, c.padTop);
    s.outW = extent(c.inW, c.kW, c.strideX, c.dilateX, c.padLeft);
    return s;
}

// The group argument selects the kind of convolution: 1 connects every input channel to every
// output channel, and inC gives each channel its own kernel. Without relu6 the bounds keep the
// defaults of RefConv.
RefConv refOf(const Case& c, const ConvShape& s, int group) {
    RefConv r{c.batch, c.inC, c.inH, c.inW, c.outC, s.outH, s.outW, c.kH, c.kW, c.strideY, c.strideX, c.dilateY,
              c.dilateX, c.padTop, c.padLeft, group};
    if (c.relu6) {
        r.lo = 0;
        r.hi = 6;
    }
    return r;
}

// Has to agree with the bounds set in refOf, or the relu6 cases would compare clamped with
// unclamped values.
Clamp clampOf(const Case& c) { return c.relu6 ? Clamp{0.f, 6.f} : noClamp(); }

// Runs `kernel(in image, out image)` per batch image over packed data and checks it against
// the reference, including the zero padding lanes of the output.
template <class Kernel>
void expectMatches(const Case& c, const ConvShape& s, const std::vector<float>& input, const std::vector<float>& expected,
                   Kernel kernel, const std::string& what) {
    // Floats in one packed image: channels are stored in groups of four, so 5 channels take two
    // groups, or 8 lanes per pixel. The size_t casts come first so that the products are computed
    // wide.
    const size_t inImage = size_t(s.inQuads()) * s.inPlane() * 4, outImage = size_t(s.outQuads()) * s.outPlane() * 4;
    auto packedIn = toPacked(input, c.batch, s.inC, s.inPlane());
    std::vector<float> packedOut(outImage * c.batch, NAN);  // outputs must not rely on zeroed memory
    // ConvShape has no batch extent, so batches are handled here by stepping both pointers one
    // packed image at a time.
    for (int n = 0; n < c.batch; ++n) kernel(packedIn.data() + n * inImage, packedOut.data() + n * outImage);
    auto got = fromPacked(packedOut, c.batch, s.outC, s.outPlane());
    EXPECT_LT(maxRelativeError(got, expected), 2e-5) << what;
    // With 5 output channels the second group has three unused lanes per pixel. A lane the kernel
    // leaves unwritten is still NaN, which does not equal 0, so it fails as well. The assertion
    // leaves this helper at the first bad lane instead of reporting each one.
    for (float v : paddingLanes(packedOut, c.batch, s.outC, s.outPlane())) ASSERT_EQ(v, 0.f) << what << ": padding lane";
}

// Columns follow Case: input channels, height, width, output channels, then kernel, stride,
// dilation and padding as y, x pairs, then relu6 and batch. Output width decides whether a row
// belongs with the windows cases: width 41 with kernel 3, stride 2 and padding 1 gives 40 / 2 + 1
// = 21 pixels, while the 3x3 case of width 10 gives 10.
const Case kDenseCases[] = {
    {"1x1 direct, tails in rows and columns", 5, 3, 5, 7, 1, 1, 1, 1, 1, 1, 0, 0},
    {"1x1 direct, wide", 16, 13, 11, 40, 1, 1, 1, 1, 1, 1, 0, 0, true, 2},
    {"1x1 direct, many output panels", 9, 5, 7, 100, 1, 1, 1, 1, 1, 1, 0, 0},
    {"1x1 stride 2 goes through im2col", 8, 9, 9, 12, 1, 1, 2, 2, 1, 1, 0, 0},
    {"1x1 padded", 3, 4, 4, 5, 1, 1, 1, 1, 1, 1, 1, 1},
    {"3x3 pad 1", 3, 9, 10, 17, 3, 3, 1, 1, 1, 1, 1, 1, true},
    {"3x3 stride 2", 6, 11, 9, 33, 3, 3, 2, 2, 1, 1, 1, 1},
    {"5x5 dilation 2", 4, 12, 13, 8, 5, 5, 1, 1, 2, 2, 3, 3},
    {"7x7 stride 2 stem", 3, 20, 18, 32, 7, 7, 2, 2, 1, 1, 3, 3},
    {"3x2 mixed strides and dilations", 5, 10, 11, 6, 3, 2, 2, 1, 1, 3, 1, 2},
    {"negative padding crops", 4, 7, 8, 4, 1, 1, 3, 3, 1, 1, -1, -1},
    {"kernel larger than input", 2, 2, 3, 3, 5, 5, 1, 1, 1, 1, 2, 2},
    {"deep input spans several row blocks", 64, 20, 20, 20, 3, 3, 1, 1, 1, 1, 1, 1},
    // Rows of 16 and more output pixels read their windows in place.
    {"windows, 3x3", 5, 7, 37, 9, 3, 3, 1, 1, 1, 1, 1, 1, false, 2},
    {"windows, 3x3 stride 2", 6, 9, 41, 20, 3, 3, 2, 2, 1, 1, 1, 1, true},
    {"windows inside the input, dilated", 4, 12, 30, 7, 5, 3, 1, 1, 2, 1, 0, 0},
    {"windows, padded 1x1", 3, 4, 20, 5, 1, 1, 1, 1, 1, 1, 1, 1},
    {"windows cropping the input", 4, 6, 40, 6, 3, 3, 1, 2, 1, 1, -1, -2},
    // Only the middle tap row reads the input; the others lie far beyond int.
    {"dilation and padding beyond int", 4, 3, 5, 6, 3, 3, 1, 1, 1 << 30, 1, 1 << 30, 1},
};

TEST(ConvolutionKernels, DenseMatchesReference) {
    for (SimdLevel level : runnableLevels()) {
        for (const Case& c : kDenseCases) {
            const ConvShape s = shapeOf(c, false);
            auto input = randomValues(size_t(c.batch) * c.inC * s.inPlane(), 1, 2.f);
            auto weights = randomValues(size_t(c.outC) * c.inC * s.taps(), 2);
            auto bias = randomValues(c.outC, 3);
            auto expected = referenceConv(refOf(c, s, 1), input, weights, bias);
            // The NaN fill exposes gaps in the packing: an entry that packConvWeights skips but
            // conv2d multiplies in turns the sum into NaN.
            std::vector<float> packedW(convWeightFloats(level, c.inC, c.outC, s.taps()), NAN);
            // Sized by packedColumns, which depends on the level, so the buffer can't be shared
            // between levels. Entries past outC stay zero so that no stray bias reaches the
            // padding lanes.
            std::vector<float> packedB(packedColumns(c.outC, level), 0.f);
            std::copy(bias.begin(), bias.end(), packedB.begin());
            packConvWeights(level, weights.data(), c.inC, c.outC, c.kH, c.kW, packedW.data());
            // One scratch buffer serves the whole batch, since expectMatches runs the images one
            // after another. The lambda captures by reference, which holds because it is called
            // before this iteration ends.
            std::vector<float> scratch(conv2dScratchFloats(level, s));
            expectMatches(c, s, input, expected, [&](const float* in, float* out) {
                conv2d(level, s, packedW.data(), packedB.data(), clampOf(c), in, out, scratch.data());
            }, std::string(nameOf(level)) + " " + c.name);
        }
    }
}

// Rows of 16 pixels and more read their windows from a padded copy, which windows reaching
// beyond int make too large to allocate: the run then fails for want of memory.
TEST(ConvolutionKernels, WindowsBeyondIntAskForMoreThanAnyAllocation) {
    // Same dilation and padding as the last dense case, but width 20 instead of 5. The output row
    // is then 20 + 2 - 2 - 1 + 1 = 20 pixels, past the 16 where windows are used. The kernel
    // itself is not run; the test just asks for its scratch size.
    const Case c{"windows, dilation and padding beyond int", 4, 3, 20, 6, 3, 3, 1, 1, 1 << 30, 1, 1 << 30, 1};
    for (SimdLevel level : runnableLevels())
        EXPECT_GT(conv2dScratchFloats(level, shapeOf(c, false)) * sizeof(float), kMaxTensorBytes) << nameOf(level);
}

// Input and output channels are equal in each row, as one kernel per channel requires. In the last
// two rows the huge stride divides a small remainder to 0: (5 + 2 - 2 - 1) / 2^30 + 1 = 1 column,
// and (5 - 2 - 2 - 1) / INT_MAX + 1 = 1 row.
const Case kDepthwiseCases[] = {
    {"3x3 stride 1, vector tails", 5, 9, 17, 5, 3, 3, 1, 1, 1, 1, 1, 1, true},
    {"3x3 stride 1, wide rows", 8, 4, 40, 8, 3, 3, 1, 1, 1, 1, 1, 1},
    {"3x3 stride 2", 6, 10, 19, 6, 3, 3, 2, 2, 1, 1, 1, 1},
    {"3x3 stride 2, even width", 4, 8, 36, 4, 3, 3, 2, 2, 1, 1, 1, 1},
    {"5x5 stride 2 by 1", 7, 11, 23, 7, 5, 5, 2, 1, 1, 1, 2, 2, false, 2},
    {"3x3 dilation 2", 3, 9, 21, 3, 3, 3, 1, 1, 2, 2, 2, 2},
    {"stride 3 uses strided loads", 4, 13, 31, 4, 3, 3, 3, 3, 1, 1, 1, 1},
    {"kernel larger than input", 2, 3, 4, 2, 5, 5, 1, 1, 1, 1, 2, 2},
    {"unpadded 3x1", 9, 6, 25, 9, 3, 1, 1, 1, 1, 1, 0, 0},
    {"3x3 stride 2 by 1", 4, 11, 21, 4, 3, 3, 2, 1, 1, 1, 1, 1},
    {"3x3 unpadded, wide", 5, 6, 38, 5, 3, 3, 1, 1, 1, 1, 0, 0},
    {"3x3 stride 2, odd input width", 3, 7, 23, 3, 3, 3, 2, 2, 1, 1, 1, 1, false, 2},
    {"7x7 stride 2", 6, 15, 29, 6, 7, 7, 2, 2, 1, 1, 3, 3},
    {"2x2 stride 1, unpadded", 5, 5, 19, 5, 2, 2, 1, 1, 1, 1, 0, 0},
    // One output pixel per row: the pixels past it, which no store keeps, lie far beyond int.
    {"stride far beyond the input", 4, 5, 5, 4, 3, 3, 1, 1 << 30, 1, 1, 1, 1},
    // One cropped output row: the next row's origin would lie beyond int.
    {"vertical stride far beyond the input, cropped", 4, 5, 6, 4, 3, 3, INT_MAX, 1, 1, 1, -1, 1},
};

TEST(ConvolutionKernels, DepthwiseMatchesReference) {
    for (SimdLevel level : runnableLevels()) {
        for (const Case& c : kDepthwiseCases) {
            const ConvShape s = shapeOf(c, false);
            auto input = randomValues(size_t(c.batch) * c.inC * s.inPlane(), 4, 2.f);
            // One set of taps per channel, without the inC factor of the dense weights; group =
            // inC makes the reference read them the same way.
            auto weights = randomValues(size_t(c.outC) * s.taps(), 5);
            auto bias = randomValues(c.outC, 6);
            auto expected = referenceConv(refOf(c, s, c.inC), input, weights, bias);
            std::vector<float> packedW(depthwiseWeightFloats(c.outC, s.taps()), NAN);
            std::vector<float> packedB(s.outQuads() * 4, 0.f);
            std::copy(bias.begin(), bias.end(), packedB.begin());
            packDepthwiseWeights(weights.data(), c.outC, s.taps(), packedW.data());
            // Scratch starts as NaN so that a value read before depthwise2d has written it can
            // spoil the result and be noticed.
            std::vector<float> scratch(depthwise2dScratchFloats(s), NAN);
            expectMatches(c, s, input, expected, [&](const float* in, float* out) {
                depthwise2d(level, s, packedW.data(), packedB.data(), clampOf(c), in, out, scratch.data());
            }, std::string(nameOf(level)) + " " + c.name);
        }
    }
}

// Extents come from deconvExtent here. The 1x1 stride 3 case spreads 3 x 3 inputs over 7 x 7
// outputs, so 40 of the 49 pixels per channel receive no tap and must hold just the bias.
const Case kDeconvCases[] = {
    {"3x3 stride 2 pad 1", 5, 4, 5, 6, 3, 3, 2, 2, 1, 1, 1, 1},
    {"4x4 stride 2 pad 1", 8, 6, 3, 3, 4, 4, 2, 2, 1, 1, 1, 1, true},
    {"2x3 dilated", 3, 5, 4, 9, 2, 3, 1, 2, 2, 1, 0, 1},
    {"1x1 stride 3", 4, 3, 3, 1, 1, 1, 3, 3, 1, 1, 0, 0, false, 2},
    {"many input pixels span row blocks", 6, 30, 30, 5, 2, 2, 2, 2, 1, 1, 0, 0},
    // Three output rows: the middle tap lands on row 1, the others far beyond int.
    {"dilation beyond int", 4, 1, 2, 4, 3, 1, 1, 1, 1 << 30, 1, (1 << 30) - 1, 0},
};

TEST(ConvolutionKernels, TransposedMatchesReference) {
    for (SimdLevel level : runnableLevels()) {
        for (const Case& c : kDeconvCases) {
            const ConvShape s = shapeOf(c, true);
            auto input = randomValues(size_t(c.batch) * c.inC * s.inPlane(), 7, 2.f);
            auto weights = randomValues(size_t(c.inC) * c.outC * s.taps(), 8);
            auto bias = randomValues(c.outC, 9);
            auto expected = referenceDeconv(refOf(c, s, 1), input, weights, bias);
            std::vector<float> packedW(deconvWeightFloats(level, c.inC, c.outC, s.taps()), NAN);
            // Rounded up to whole groups of four at every level, unlike the dense bias, whose
            // length follows packedColumns.
            std::vector<float> packedB(s.outQuads() * 4, 0.f);
            std::copy(bias.begin(), bias.end(), packedB.begin());
            packDeconvWeights(level, weights.data(), c.inC, c.outC, c.kH, c.kW, packedW.data());
            std::vector<float> scratch(deconv2dScratchFloats(level, s));
            expectMatches(c, s, input, expected, [&](const float* in, float* out) {
                deconv2d(level, s, packedW.data(), packedB.data(), clampOf(c), in, out, scratch.data());
            }, std::string(nameOf(level)) + " " + c.name);
        }
    }
}

// There is no loop over levels because depthwiseDeconv2d takes neither a level nor scratch. It
// shares its weight packing with the forward depthwise kernel.
TEST(ConvolutionKernels, DepthwiseTransposedMatchesReference) {
    const Case cases[] = {
        {"3x3 stride 2 pad 1", 6, 5, 7, 6, 3, 3, 2, 2, 1, 1, 1, 1, true},
        {"2x2 stride 1 dilated", 3, 4, 4, 3, 2, 2, 1, 1, 2, 2, 0, 0},
        {"dilation beyond int", 4, 1, 2, 4, 3, 1, 1, 1, 1 << 30, 1, (1 << 30) - 1, 0},
    };
    for (const Case& c : cases) {
        const ConvShape s = shapeOf(c, true);
        auto input = randomValues(size_t(c.batch) * c.inC * s.inPlane(), 10, 2.f);
        auto weights = randomValues(size_t(c.outC) * s.taps(), 11);
        auto bias = randomValues(c.outC, 12);
        auto expected = referenceDeconv(refOf(c, s, c.inC), input, weights, bias);
        std::vector<float> packedW(depthwiseWeightFloats(c.outC, s.taps()));
        std::vector<float> packedB(s.outQuads() * 4, 0.f);
        std::copy(bias.begin(), bias.end(), packedB.begin());
        packDepthwiseWeights(weights.data(), c.outC, s.taps(), packedW.data());
        expectMatches(c, s, input, expected, [&](const float* in, float* out) {
            depthwiseDeconv2d(s, packedW.data(), packedB.data(), clampOf(c), in, out);
        }, c.name);
    }
}

}  // namespace
