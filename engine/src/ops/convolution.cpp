// Convolution, depthwise convolution and their transposed forms (MNN's Convolution2D ops).
//
// Weights come either from the op (float, or quantized and decoded here), packed once at
// load for the fast kernels, or from inputs 1 and 2 (weight, bias), packed into scratch at
// every run. Input 0 arrives NC4HW4 and the output is written NC4HW4.
#include <climits>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#include "kernels/channels.hpp"
#include "kernels/conv2d.hpp"
#include "kernels/deconv2d.hpp"
#include "kernels/depthwise.hpp"
#include "kernels/winograd.hpp"
#include "ops/op.hpp"
#include "ops/quantized_weights.hpp"

namespace MNN {

namespace {

using kernels::Clamp;
using kernels::ConvShape;

// Builds and runs the four convolution families over NC4HW4 images. The make functions go through
// makeFamily, which checks the parameters and either packs the op's own weights or leaves packing
// to each run. At run time resolve turns the input shapes into a Geometry, from which
// scratchFloats sizes the workspace and runImage picks a kernel for each image. The packing
// helpers and the kernel must agree on family, SIMD level and dimensions, since these fix the
// packed sizes and offsets. Scratch is carved in the order weights, bias, group images, kernel
// scratch.
enum class Family { Convolution, Depthwise, Deconvolution, DepthwiseDeconvolution };

bool isTransposed(Family f) { return f == Family::Deconvolution || f == Family::DepthwiseDeconvolution; }
bool isDepthwise(Family f) { return f == Family::Depthwise || f == Family::DepthwiseDeconvolution; }

// Convolution2DCommon, checked.
struct ConvParams {
    // Each is at least 1 once readParams has succeeded, so strides can be divisors.
    int kernelX, kernelY, strideX, strideY, dilateX, dilateY;
    int padX, padY;
    bool hasPads = false;
    int pads[4] = {0, 0, 0, 0};  // top, left, bottom, right
    fb::PadMode padMode;
    int group, outputCount;
    bool hasOutPads = false;
    int outPads[2] = {0, 0};  // height, width
    // When set on a transposed op, the last input holds the output shape.
    bool hasOutputShape;
    Clamp clamp;
};

bool readParams(const fb::Convolution2DCommon* c, ConvParams& p, std::string& error) {
    if (!c) {
        error = "missing convolution parameters";
        return false;
    }
    p.kernelX = c->kernelX();
    p.kernelY = c->kernelY();
    p.strideX = c->strideX();
    p.strideY = c->strideY();
    p.dilateX = c->dilateX();
    p.dilateY = c->dilateY();
    p.padX = c->padX();
    p.padY = c->padY();
    p.padMode = c->padMode();
    p.group = c->group();
    p.outputCount = c->outputCount();
    p.hasOutputShape = c->hasOutputShape();
    // An outputCount of 0 passes here, because a weight input's shape can supply the count;
    // loadWeights rejects it for weights held in the op.
    if (p.kernelX < 1 || p.kernelY < 1 || p.strideX < 1 || p.strideY < 1 || p.dilateX < 1 || p.dilateY < 1 ||
        p.group < 1 || p.outputCount < 0 || p.padMode > fb::PadMode_SAME) {
        error = "invalid convolution parameters";
        return false;
    }
    if (c->pads() && c->pads()->size() > 0) {
        if (c->pads()->size() < 4) {
            error = "convolution pads need 4 values";
            return false;
        }
        p.hasPads = true;
        for (int i = 0; i < 4; ++i) p.pads[i] = c->pads()->Get(i);
    }
    if (c->outPads() && c->outPads()->size() > 0) {
        if (c->outPads()->size() < 2) {
            error = "convolution outPads need 2 values";
            return false;
        }
        p.hasOutPads = true;
        p.outPads[0] = c->outPads()->Get(0);
        p.outPads[1] = c->outPads()->Get(1);
    }
    p.clamp = kernels::noClamp();
    if (c->relu()) p.clamp.lo = 0.f;
    // Comes after the relu line so that it sets both bounds when both flags are set.
    if (c->relu6()) p.clamp = {0.f, 6.f};
    return true;
}

// ---- output extents and padding, one spatial axis at a time, as MNN computes them ----

struct Axis {
    int64_t in, kernel, stride, dilate;
    int64_t padBegin, padEnd;  // explicit pads, or padX / padY on both sides
    bool explicitPads;
    int64_t outPad;  // transposed only
};

Axis axisOf(const ConvParams& p, bool vertical, int in, int kernel) {
    Axis a;
    a.in = in;
    // Passed in, not read from p, because resolveDims may take the kernel size from the weight
    // input's shape.
    a.kernel = kernel;
    a.stride = vertical ? p.strideY : p.strideX;
    a.dilate = vertical ? p.dilateY : p.dilateX;
    a.explicitPads = p.hasPads;
    a.padBegin = p.hasPads ? p.pads[vertical ? 0 : 1] : (vertical ? p.padY : p.padX);
    a.padEnd = p.hasPads ? p.pads[vertical ? 2 : 3] : a.padBegin;
    a.outPad = p.hasOutPads ? p.outPads[vertical ? 0 : 1] : 0;
    return a;
}

int64_t convOutput(fb::PadMode mode, const Axis& a) {
    // Input extent covered by the dilated kernel: 3 taps with dilation 2 span 5.
    const int64_t span = a.dilate * (a.kernel - 1) + 1;
    if (mode == fb::PadMode_SAME) return kernels::ceilDiv(a.in, a.stride);
    if (mode == fb::PadMode_VALID) return kernels::ceilDiv(a.in - span + 1, a.stride);
    const int64_t padded = a.in + a.padBegin + a.padEnd;
    // Without this test, input 2, span 3, stride 2 and zero pads would give -1 / 2 + 1 = 1, since
    // integer division truncates toward zero. With explicit pads the result is 0.
    if (a.explicitPads && padded < span) return 0;
    return (padded - span) / a.stride + 1;  // truncating, as MNN does without explicit pads
}

int64_t convPadBegin(fb::PadMode mode, const Axis& a, int64_t out) {
    if (mode != fb::PadMode_SAME) return a.padBegin;
    // Half of the total padding, rounded down, so an odd pixel falls at the end: input 4, kernel
    // 3, stride 2 has output 2 and total 1, which puts 0 before and 1 after. The result can be
    // negative: input 6, kernel 1, stride 3 gives -1.
    return ((out - 1) * a.stride + a.dilate * (a.kernel - 1) + 1 - a.in) / 2;
}

int64_t deconvOutput(fb::PadMode mode, const Axis& a) {
    // Pads and outPad play no part in this mode; the output is the stride times the input.
    if (mode == fb::PadMode_SAME) return a.in * a.stride;
    // Input 4, stride 2, kernel 4 and pads of 1 give 6 + 3 + 1 - 2 = 8.
    return (a.in - 1) * a.stride + a.dilate * (a.kernel - 1) + 1 - a.padBegin - a.padEnd + a.outPad;
}

int64_t deconvPadBegin(fb::PadMode mode, const Axis& a, int64_t out) {
    if (mode != fb::PadMode_SAME) return a.padBegin;
    // Uses the final output extent, which may come from the shape input, so it must be computed
    // after that is settled. Input 4, stride 2, kernel 4 and output 8 give a pad of 1.
    return ((a.in - 1) * a.stride + a.kernel - out) / 2;
}

// Zero is allowed: an output may be empty.
bool fitsExtent(int64_t v) { return v >= 0 && v <= INT_MAX; }
// Negative pads are valid, as convPadBegin can yield them for SAME.
bool fitsPad(int64_t v) { return v >= INT_MIN / 4 && v <= INT_MAX / 4; }

// ---- weights ----

// What packing needs to know about the weights: channel counts and kernel size.
struct WeightDims {
    int inC, outC, group, kY, kX;
    // An int product, so resolveDims checks kY * kX in 64 bits before it calls this.
    int taps() const { return kY * kX; }
};

// Sixteen floats are 64 bytes, so blocks laid end to end in these sizes all start at multiples of
// 64 bytes from the first: 17 floats take 32.
size_t roundUp16(size_t n) { return (n + 15) / 16 * 16; }
// Floats per pixel position once channels are padded to whole quads: 6 channels take 8.
size_t quadFloats(int channels) { return size_t((channels + 3) / 4) * 4; }

// Floats of one group's packed weights and bias (depthwise: of all channels).
size_t groupWeightFloats(Family f, SimdLevel level, const WeightDims& d) {
    const int inG = d.inC / d.group, outG = d.outC / d.group;
    switch (f) {
        case Family::Convolution: return roundUp16(kernels::convWeightFloats(level, inG, outG, d.taps()));
        case Family::Deconvolution: return roundUp16(kernels::deconvWeightFloats(level, inG, outG, d.taps()));
        default: return roundUp16(kernels::depthwiseWeightFloats(d.outC, d.taps()));
    }
}
size_t groupBiasFloats(Family f, SimdLevel level, const WeightDims& d) {
    const int outG = d.outC / d.group;
    // Ten depthwise channels pad to 12 floats and then round up to 16. packWeights leaves zeros in
    // the part beyond the real channels.
    return roundUp16(f == Family::Convolution ? kernels::packedColumns(outG, level) : quadFloats(isDepthwise(f) ? d.outC : outG));
}
// Depthwise weights are packed as one block over all channels, although their group count equals
// the channel count.
int packedGroups(Family f, const WeightDims& d) { return isDepthwise(f) ? 1 : d.group; }
size_t packedWeightFloats(Family f, SimdLevel level, const WeightDims& d) {
    return packedGroups(f, d) * groupWeightFloats(f, level, d);
}
size_t packedBiasFloats(Family f, SimdLevel level, const WeightDims& d) {
    return packedGroups(f, d) * groupBiasFloats(f, level, d);
}

// Packs weights laid out as the model holds them (convolution [outC][inC / group][kY][kX],
// transposed [inC][outC / group][kY][kX], depthwise [C][kY][kX]) and the bias (null: zeros).
void packWeights(Family f, SimdLevel level, const WeightDims& d, const float* weights, const float* bias,
                 float* packedW, float* packedB) {
    const int inG = d.inC / d.group, outG = d.outC / d.group;
    const size_t groupW = groupWeightFloats(f, level, d), groupB = groupBiasFloats(f, level, d);
    // Cleared before any copy, so that a null bias and the padding after each group's real values
    // both read as zero.
    std::fill(packedB, packedB + packedBiasFloats(f, level, d), 0.f);
    if (isDepthwise(f)) {
        kernels::packDepthwiseWeights(weights, d.outC, d.taps(), packedW);
        if (bias) std::copy(bias, bias + d.outC, packedB);
        return;
    }
    // Floats in one group's share of the model's weights. Groups lie one after another in both
    // layouts, because the leading dimension is the one split by group. With 8 inputs, 4 outputs,
    // 2 groups and a 3x3 kernel, a slice is 4 * 2 * 9 = 72 floats and group 1 starts at 72.
    const size_t slice = size_t(inG) * outG * d.taps();
    for (int g = 0; g < d.group; ++g) {
        if (f == Family::Convolution)
            kernels::packConvWeights(level, weights + g * slice, inG, outG, d.kY, d.kX, packedW + g * groupW);
        else
            kernels::packDeconvWeights(level, weights + g * slice, inG, outG, d.kY, d.kX, packedW + g * groupW);
        if (bias) std::copy(bias + g * outG, bias + (g + 1) * outG, packedB + g * groupB);
    }
}

// Everything one run needs, from the parameters and the input shapes.
struct Geometry {
    int batch;
    WeightDims dims;
    ConvShape shape;  // of the whole image (all channels)
};

// ConvShape of group g's share of the channels.
ConvShape groupShape(const Geometry& geo) {
    // Only the channels are divided; every group covers the same spatial extents, strides and
    // pads.
    ConvShape s = geo.shape;
    s.inC /= geo.dims.group;
    s.outC /= geo.dims.group;
    return s;
}

// Runs one convolution op with weights either packed at load or packed into scratch by each run.
// inferShape, scratchBytes and run each call resolve afresh and keep no geometry between calls.
// The lazily built Winograd weights are the only state that changes after construction, guarded by
// once flags because sessions share the kernel.
class ConvolutionKernel final : public OpKernel {
public:
    // Weights prepared at load.
    ConvolutionKernel(Family family, const ConvParams& params, int shapeInput, const WeightDims& dims,
                      AlignedBytes weights, AlignedBytes bias)
        : mFamily(family), mParams(params), mLevel(detectedSimdLevel()), mShapeInput(shapeInput),
          mDynamic(false), mDims(dims), mWeights(std::move(weights)), mBias(std::move(bias)) {}
    // Weights from inputs 1 (and 2) at every run.
    ConvolutionKernel(Family family, const ConvParams& params, int shapeInput, bool hasBiasInput)
        : mFamily(family), mParams(params), mLevel(detectedSimdLevel()), mShapeInput(shapeInput),
          mDynamic(true), mHasBiasInput(hasBiasInput), mDims{} {}

    InputLayout inputLayout(const TensorList&) const override { return InputLayout::Packed; }

    std::vector<int> shapeInputs() const override {
        if (mShapeInput < 0) return {};
        // resolve reads the contents of this input, not just its extents, so its values must be
        // known before shapes are inferred.
        return {mShapeInput};
    }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        Geometry geo;
        if (!resolve(inputs, geo)) return COMPUTE_SIZE_ERROR;
        const ConvShape& s = geo.shape;
        return setOutput(outputs[0], {geo.batch, s.outC, s.outH, s.outW}, halide_type_of<float>(),
                         TensorUtils::originLayout(inputs[0]));
    }

    size_t scratchBytes(const TensorList& inputs, const TensorList& outputs) const override {
        Geometry geo;
        // A size of 0 is no promise that the op can run: run resolves again and returns
        // COMPUTE_SIZE_ERROR for the same inputs.
        if (!resolve(inputs, geo)) return 0;
        return scratchFloats(geo) * sizeof(float);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace& ws) const override {
        Geometry geo;
        if (!resolve(inputs, geo)) return COMPUTE_SIZE_ERROR;
        // Must use the same count as scratchBytes, because the code below carves the buffer
        // without further checks.
        if (ws.scratchBytes < scratchFloats(geo) * sizeof(float)) return OUT_OF_MEMORY;
        float* scratch = static_cast<float*>(ws.scratch);
        const float* weights = reinterpret_cast<const float*>(mWeights.get());
        const float* bias = reinterpret_cast<const float*>(mBias.get());
        if (mDynamic) {
            float* w = scratch;
            float* b = w + packedWeightFloats(mFamily, mLevel, geo.dims);
            packWeights(mFamily, mLevel, geo.dims, inputs[1]->host<float>(),
                        mHasBiasInput ? inputs[2]->host<float>() : nullptr, w, b);
            weights = w;
            bias = b;
            // What is left holds the group images and the kernels' scratch. Each image of the
            // batch reuses it, while the packed weights before it stay intact.
            scratch = b + packedBiasFloats(mFamily, mLevel, geo.dims);
        }
        const ConvShape& s = geo.shape;
        // Floats from one image of the batch to the next, padding lanes included: 6 channels of
        // 10x10 take 8 * 100 = 800.
        const size_t inImage = quadFloats(s.inC) * s.inPlane(), outImage = quadFloats(s.outC) * s.outPlane();
        const WinogradRun winograd = winogradRun(geo);
        for (int n = 0; n < geo.batch; ++n)
            runImage(geo, weights, bias, winograd, inputs[0]->host<float>() + n * inImage,
                     outputs[0]->host<float>() + n * outImage, scratch);
        return NO_ERROR;
    }

private:
    // Input channels, kernel size and output channels from the weight inputs (or the op).
    bool resolveDims(const TensorList& inputs, int channels, WeightDims& d) const {
        if (!mDynamic) {
            d = mDims;
            return true;
        }
        const Tensor* w = inputs[1];
        if (w->getType() != halide_type_of<float>()) return false;
        auto wd = w->shape();
        // The op's group value is ignored for depthwise, where each input channel is its own
        // group.
        d.group = isDepthwise(mFamily) ? channels : mParams.group;
        d.kY = mParams.kernelY;
        d.kX = mParams.kernelX;
        d.outC = mParams.outputCount;
        // An outputCount of 0 marks weights that describe themselves; transposed ops get no such
        // treatment and fail the check on outC below.
        if (!isTransposed(mFamily) && d.outC == 0) {
            // The kernel size and output channels come from the weight's shape (as in TensorFlow).
            if (wd.size() != 4) return false;
            d.outC = wd[0];
            d.kY = wd[2];
            d.kX = wd[3];
        }
        if (d.outC <= 0 || int64_t(d.kY) * d.kX > INT_MAX) return false;
        if (isDepthwise(mFamily)) {
            // Only the element count is checked, so a depthwise weight may have any rank as long
            // as it holds channels * kY * kX values.
            if (d.outC != channels || TensorUtils::elementCount(w) != size_t(channels) * d.taps()) return false;
            d.inC = channels;
        } else {
            if (wd.size() != 4 || wd[2] != d.kY || wd[3] != d.kX || d.outC % d.group) return false;
            if (mFamily == Family::Convolution) {
                // The 64-bit product keeps large extents from overflowing. Equality also proves
                // that the channels divide evenly into groups, which the transposed branch has to
                // test separately.
                if (wd[0] != d.outC || int64_t(wd[1]) * d.group != channels) return false;
            } else if (wd[0] != channels || int64_t(wd[1]) * d.group != d.outC || channels % d.group) {
                return false;
            }
            d.inC = channels;
        }
        if (mHasBiasInput) {
            const Tensor* b = inputs[2];
            // The bias may have any shape with one value per output channel.
            if (b->getType() != halide_type_of<float>() || TensorUtils::elementCount(b) != size_t(d.outC))
                return false;
        }
        return true;
    }

    bool resolve(const TensorList& inputs, Geometry& geo) const {
        const Tensor* x = inputs[0];
        auto xd = x->shape();
        if (xd.size() != 4 || x->getType() != halide_type_of<float>()) return false;
        geo.batch = xd[0];
        const int channels = xd[1];
        WeightDims& d = geo.dims;
        // Prepared weights were packed for a fixed number of input channels, so an input with
        // another count is refused here, before a kernel could read past them.
        if (!resolveDims(inputs, channels, d) || d.inC != channels) return false;
        if (isDepthwise(mFamily) && d.outC != channels) return false;
        const Axis ay = axisOf(mParams, true, xd[2], d.kY), ax = axisOf(mParams, false, xd[3], d.kX);
        int64_t outH, outW, padTop, padLeft;
        if (isTransposed(mFamily)) {
            outH = outW = 0;
            if (mShapeInput >= 0) {
                const Tensor* shape = inputs[mShapeInput];
                if (shape->getType() != halide_type_of<int32_t>() || TensorUtils::elementCount(shape) < 3)
                    return false;
                // Entries 1 and 2 are height and width, hence the minimum of three elements;
                // entries 0 and 3 are not consulted.
                outH = shape->host<int32_t>()[1];
                outW = shape->host<int32_t>()[2];
            }
            // One extent that is not positive discards both, and both are then computed from the
            // parameters. This is also the path without a shape input, where they start at 0.
            if (outH <= 0 || outW <= 0) {
                outH = deconvOutput(mParams.padMode, ay);
                outW = deconvOutput(mParams.padMode, ax);
            }
            padTop = deconvPadBegin(mParams.padMode, ay, outH);
            padLeft = deconvPadBegin(mParams.padMode, ax, outW);
        } else {
            outH = convOutput(mParams.padMode, ay);
            outW = convOutput(mParams.padMode, ax);
            padTop = convPadBegin(mParams.padMode, ay, outH);
            padLeft = convPadBegin(mParams.padMode, ax, outW);
        }
        // The arithmetic above is 64-bit, and this check must come before the casts to int below,
        // which could otherwise change the values.
        if (!fitsExtent(outH) || !fitsExtent(outW) || !fitsPad(padTop) || !fitsPad(padLeft)) return false;
        ConvShape& s = geo.shape;
        s.inC = channels;
        s.inH = xd[2];
        s.inW = xd[3];
        s.outC = d.outC;
        s.outH = int(outH);
        s.outW = int(outW);
        s.kH = d.kY;
        s.kW = d.kX;
        s.strideY = mParams.strideY;
        s.strideX = mParams.strideX;
        s.dilateY = mParams.dilateY;
        s.dilateX = mParams.dilateX;
        s.padTop = int(padTop);
        s.padLeft = int(padLeft);
        return true;
    }

    // Groups whose channels do not start on a quad go through images of their own.
    bool inputsOwnGroups(const Geometry& geo) const { return geo.dims.group > 1 && (geo.dims.inC / geo.dims.group) % 4; }
    bool outputsOwnGroups(const Geometry& geo) const {
        // With 12 outputs in 2 groups, group 1 starts at channel 6, which is lane 2 of quad 1, so
        // it cannot be written in place. With 16 outputs it starts at channel 8, on a quad, and
        // needs no image of its own.
        return geo.dims.group > 1 && (geo.dims.outC / geo.dims.group) % 4;
    }

    size_t scratchFloats(const Geometry& geo) const {
        size_t floats = 0;
        if (mDynamic)
            floats += packedWeightFloats(mFamily, mLevel, geo.dims) + packedBiasFloats(mFamily, mLevel, geo.dims);
        // Depthwise kernels take the whole image at once, so the scratch is sized from the full
        // shape and no group images are added.
        if (mFamily == Family::Depthwise) return floats + kernels::depthwise2dScratchFloats(geo.shape);
        if (mFamily == Family::DepthwiseDeconvolution) return floats;
        const ConvShape g = groupShape(geo);
        // These two sizes and their conditions must match the carving in runImage; a change to one
        // side only would let the kernel's scratch run past the buffer.
        if (inputsOwnGroups(geo)) floats += roundUp16(quadFloats(g.inC) * g.inPlane());
        if (outputsOwnGroups(geo)) floats += roundUp16(quadFloats(g.outC) * g.outPlane());
        if (mFamily != Family::Convolution) return floats + kernels::deconv2dScratchFloats(mLevel, g);
        size_t conv = kernels::conv2dScratchFloats(mLevel, g);
        // The GEMM path stays the fallback when the Winograd weights cannot be allocated.
        if (const int tile = winogradTile(geo)) conv = std::max(conv, kernels::winogradScratchFloats(mLevel, tile, g));
        return floats + conv;
    }

    // The Winograd tile edge this run takes (0: the GEMM paths). Weights from inputs would be
    // transformed at every run, which does not pay.
    int winogradTile(const Geometry& geo) const {
        // Groups are excluded because runImage gives Winograd the whole image and a single weight
        // block.
        if (mFamily != Family::Convolution || mDynamic || geo.dims.group != 1) return 0;
        return kernels::winogradTile(mLevel, geo.shape);
    }

    // The weights in the transform domain of `tile`, built by the first run that needs them
    // (shared by every session); null when they could not be allocated.
    const float* winogradWeights(int tile) const {
        const int unit = tile == 2 ? 0 : 1;
        // Concurrent runs wait here for the first one to finish building. A failed allocation
        // still completes the call, so it is not tried again: later runs find null and stay on the
        // GEMM paths.
        std::call_once(mWinogradOnce[unit], [&] {
            const WeightDims& d = mDims;
            AlignedBytes& transformed = mWinogradWeights[unit];
            transformed = allocateAligned(kernels::winogradWeightFloats(mLevel, tile, d.inC, d.outC) * sizeof(float));
            // Reads the packed weights, not the model's, so mWeights must already be in the layout
            // of mLevel. They also remain in use for runs that take no tile.
            if (transformed)
                kernels::transformWinogradWeights(mLevel, tile, reinterpret_cast<const float*>(mWeights.get()), d.inC,
                                                  d.outC, reinterpret_cast<float*>(transformed.get()));
        });
        return reinterpret_cast<const float*>(mWinogradWeights[unit].get());
    }

    // The Winograd tile a run takes and its weights, chosen once for all its images; no
    // weights (the GEMM paths) when it takes none or they could not be allocated.
    struct WinogradRun {
        int tile = 0;
        const float* weights = nullptr;
    };
    WinogradRun winogradRun(const Geometry& geo) const {
        // The tile depends on the input shape, so one kernel may build both sets of weights over
        // its life.
        const int tile = winogradTile(geo);
        const float* transformed = tile ? winogradWeights(tile) : nullptr;
        return transformed ? WinogradRun{tile, transformed} : WinogradRun{};
    }

    void runImage(const Geometry& geo, const float* weights, const float* bias, const WinogradRun& winograd,
                  const float* in, float* out, float* scratch) const {
        const ConvShape& s = geo.shape;
        const Clamp clamp = mParams.clamp;
        // The depthwise families return before the group loop, since their single packed block
        // covers all channels.
        if (mFamily == Family::Depthwise)
            return kernels::depthwise2d(mLevel, s, weights, bias, clamp, in, out, scratch);
        if (mFamily == Family::DepthwiseDeconvolution)
            return kernels::depthwiseDeconv2d(s, weights, bias, clamp, in, out);

        if (winograd.weights)
            return kernels::winogradConv2d(mLevel, winograd.tile, s, winograd.weights, bias, clamp, in, out, scratch);
        const ConvShape g = groupShape(geo);
        const size_t groupW = groupWeightFloats(mFamily, mLevel, geo.dims);
        const size_t groupB = groupBiasFloats(mFamily, mLevel, geo.dims);
        float* groupIn = inputsOwnGroups(geo) ? scratch : nullptr;
        // Moves scratch past the image, so that the kernel's own scratch begins after both group
        // images.
        if (groupIn) scratch += roundUp16(quadFloats(g.inC) * g.inPlane());
        float* groupOut = outputsOwnGroups(geo) ? scratch : nullptr;
        if (groupOut) scratch += roundUp16(quadFloats(g.outC) * g.outPlane());
        for (int k = 0; k < geo.dims.group; ++k) {
            // The division comes before the multiplication by the plane, so this counts whole
            // quads: group 1 with 8 channels per group starts 2 quads in, at 2 * plane * 4 floats.
            // It is exact only when groups start on quads; otherwise groupIn replaces it below.
            const float* src = in + size_t(k) * g.inC / 4 * s.inPlane() * 4;
            if (groupIn) {
                kernels::extractChannels(in, k * g.inC, g.inC, s.inPlane(), groupIn);
                src = groupIn;
            }
            float* dst = groupOut ? groupOut : out + size_t(k) * g.outC / 4 * s.outPlane() * 4;
            if (mFamily == Family::Convolution)
                kernels::conv2d(mLevel, g, weights + k * groupW, bias + k * groupB, clamp, src, dst, scratch);
            else
                kernels::deconv2d(mLevel, g, weights + k * groupW, bias + k * groupB, clamp, src, dst, scratch);
            // Must follow the kernel call within the same pass, since the next group reuses
            // groupOut.
            if (groupOut) kernels::insertChannels(groupOut, g.outC, s.outPlane(), out, k * g.outC);
        }
        // Clears the lanes beyond the last channel once all groups are in place: 3 groups of 6
        // channels fill 18 of the 20 lanes in 5 quads.
        if (groupOut) kernels::zeroPaddingLanes(out, s.outC, s.outPlane());
    }

    const Family mFamily;
    const ConvParams mParams;
    // Fixes the packed layout. makeFamily packs with detectedSimdLevel as well, so the prepared
    // weights match the level the kernels are called with.
    const SimdLevel mLevel;
    const int mShapeInput;  // the transposed output's [_, H, W, _] input, or -1
    // When true, mDims is zero and mWeights and mBias are empty; the dimensions then come from the
    // inputs through resolveDims.
    const bool mDynamic;
    const bool mHasBiasInput = false;
    const WeightDims mDims;  // of prepared weights
    const AlignedBytes mWeights, mBias;
    // Per Winograd tile (2, 4): the lazily transformed weights.
    mutable std::once_flag mWinogradOnce[2];
    mutable AlignedBytes mWinogradWeights[2];
};

// The op's own weights (float or quantized) and bias, checked against its parameters.
bool loadWeights(const fb::Convolution2D& conv, Family family, const ConvParams& p, std::vector<float>& decoded,
                 const float*& weights, size_t& count, std::string& error) {
    // Quantized weights take precedence when the op also carries float ones.
    if (auto quan = conv.quanParameter()) {
        // MNN computes these (old integer-scale quantized models) in integers; only the
        // depthwise kernel takes their scales back to float.
        if (quan->has_scaleInt() && family != Family::Depthwise) {
            error = "integer-scale quantized convolution weights are not supported";
            return false;
        }
        if (!decodeQuantizedWeights(*quan, decoded, error)) return false;
        // Points into the caller's vector, which must stay alive and unchanged until the weights
        // are packed. The float branch points into the op itself.
        weights = decoded.data();
        count = decoded.size();
    } else if (conv.weight() && conv.weight()->size() > 0) {
        weights = conv.weight()->data();
        count = conv.weight()->size();
    } else {
        error = "convolution without weights";
        return false;
    }
    // Weights held in the op require a bias of exactly one value per output, unlike weight inputs,
    // where the bias may be absent.
    if (p.outputCount <= 0 || !conv.bias() || conv.bias()->size() != size_t(p.outputCount)) {
        error = "convolution bias does not match its output count";
        return false;
    }
    return true;
}

// Channel counts implied by the weight count; a grouped op with one channel per group in
// and out becomes the depthwise family.
bool weightDims(Family& family, const ConvParams& p, size_t count, WeightDims& d, std::string& error) {
    // inC stays 0 until the weight count reveals it below.
    d = {0, p.outputCount, isDepthwise(family) ? p.outputCount : p.group, p.kernelY, p.kernelX};
    const size_t taps = size_t(d.kY) * d.kX;
    bool ok;
    if (isDepthwise(family)) {
        d.inC = d.outC;
        ok = count == taps * d.outC;
    } else if (d.outC % d.group) {
        ok = false;
    } else {
        // Convolution: outC x (inC / group) x taps; transposed: inC x (outC / group) x taps.
        const bool forward = family == Family::Convolution;
        // Weights per input channel of a group (forward) or per input channel (transposed). With 8
        // outputs, 2 groups, a 3x3 kernel and 288 weights, forward has unit 72 and 288 / 72 * 2 =
        // 8 channels; transposed has unit 36 and 288 / 36 = 8. loadWeights must have run first, as
        // it rejects the zero outputCount that would make unit 0.
        const size_t unit = taps * (forward ? d.outC : d.outC / d.group);
        const size_t channels = count % unit ? 0 : count / unit * (forward ? d.group : 1);
        ok = channels > 0 && channels <= INT_MAX && channels % d.group == 0;
        d.inC = int(channels);
    }
    if (!ok) {
        error = "convolution weight count does not match its parameters";
        return false;
    }
    // With one channel per group on each side, both model layouts reduce to [C][kY][kX], so the
    // weights need no reordering. The family changes through the reference, and the caller must
    // size and pack with the new one.
    if (!isDepthwise(family) && d.group > 1 && d.group == d.inC && d.group == d.outC)
        family = family == Family::Convolution ? Family::Depthwise : Family::DepthwiseDeconvolution;
    return true;
}

std::unique_ptr<OpKernel> makeFamily(const fb::Op& op, Family family, std::string& error) {
    // Data, weight and bias, plus the output shape for transposed ops.
    if (!hasArity(op, 1, isTransposed(family) ? 4 : 3, 1, error)) return nullptr;
    auto conv = paramAs<fb::Convolution2D>(op, error);
    if (!conv) return nullptr;
    ConvParams p;
    if (!readParams(conv->common(), p, error)) return nullptr;
    int dataInputs = int(op.inputIndexes()->size()), shapeInput = -1;
    if (isTransposed(family) && p.hasOutputShape) {
        if (dataInputs < 2) {
            error = "transposed convolution without its output shape input";
            return nullptr;
        }
        // Takes the last input as the shape and drops it from the data count: of 3 inputs, index 2
        // is the shape, and the 2 left are data and weight, with no bias.
        shapeInput = --dataInputs;
    }
    // Reached by a transposed op with 4 inputs and no output shape flag, which the arity check
    // lets through.
    if (dataInputs > 3) {
        error = "wrong number of inputs";
        return nullptr;
    }
    // Any second data input means the weights come from inputs, and the op's own weights and bias
    // are not looked at.
    if (dataInputs > 1) return std::make_unique<ConvolutionKernel>(family, p, shapeInput, dataInputs == 3);

    std::vector<float> decoded;
    const float* weights = nullptr;
    size_t count = 0;
    if (!loadWeights(*conv, family, p, decoded, weights, count, error)) return nullptr;
    WeightDims d;
    if (!weightDims(family, p, count, d, error)) return nullptr;
    const SimdLevel level = detectedSimdLevel();
    // Sized after weightDims, which may have changed the family and with it the packed layout.
    auto packedW = allocateAligned(packedWeightFloats(family, level, d) * sizeof(float));
    auto packedB = allocateAligned(packedBiasFloats(family, level, d) * sizeof(float));
    if (!packedW || !packedB) {
        error = "out of memory for convolution weights";
        return nullptr;
    }
    // Packing copies the values, so decoded can be freed on return and the kernel keeps no pointer
    // into the op's weights.
    packWeights(family, level, d, weights, conv->bias()->data(), reinterpret_cast<float*>(packedW.get()),
                reinterpret_cast<float*>(packedB.get()));
    return std::make_unique<ConvolutionKernel>(family, p, shapeInput, d, std::move(packedW), std::move(packedB));
}

}  // namespace

// A grouped op with one channel per group can still end up in the depthwise family, through
// weightDims.
std::unique_ptr<OpKernel> makeConvolution(const fb::Op& op, std::string& error) {
    return makeFamily(op, Family::Convolution, error);
}
// Starts in the depthwise family, so the group count is taken from the channels and not from the
// op's group value.
std::unique_ptr<OpKernel> makeConvolutionDepthwise(const fb::Op& op, std::string& error) {
    return makeFamily(op, Family::Depthwise, error);
}
std::unique_ptr<OpKernel> makeDeconvolution(const fb::Op& op, std::string& error) {
    return makeFamily(op, Family::Deconvolution, error);
}
std::unique_ptr<OpKernel> makeDeconvolutionDepthwise(const fb::Op& op, std::string& error) {
    return makeFamily(op, Family::DepthwiseDeconvolution, error);
}

}  // namespace MNN
