// Max and average pooling over two spatial dims (Pooling) and over three (Pooling3D).
//
// Semantics follow MNN's CPU backend: a window reaching into padding reads the nearest
// edge pixel for max pooling (so a window entirely in padding repeats the edge) and
// nothing for average pooling, whose divisor depends on the count mode.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "ops/op.hpp"
#include "ops/spatial.hpp"

namespace MNN {

namespace {

// MNN starts max pooling from this value instead of -infinity.
constexpr float kMaxPoolStart = -16777216.0f;

// Windows along one axis, in 64 bits so that no parameter within the factory's bounds overflows.
struct PoolAxis {
    int64_t in = 1, out = 1, kernel = 1, stride = 1;
    int64_t pad = 0;  // padding before the first window; also the padding after it counted by IncludePadding
    int64_t start(int64_t o) const { return o * stride - pad; }
};

// Bound on kernels, strides and pads.
constexpr int kMaxWindow = 1 << 20;

enum class Count { IncludePadding, ExcludePadding };

struct PoolWindow {
    PoolAxis y, x;
    bool average = false;
    Count count = Count::IncludePadding;
};

// A plane of one channel group: its channels at consecutive addresses per pixel.
struct PlaneRef {
    ptrdiff_t y, x;  // element strides between rows and between pixels
};

inline float maxOf(float a, float b) { return std::max(a, b); }
inline Lanes4 maxOf(Lanes4 a, Lanes4 b) { return a > b ? a : b; }

template <class V>
V maxWindow(const float* in, PlaneRef s, int64_t iy, int64_t ix, const PoolWindow& w) {
    int64_t y0 = std::clamp<int64_t>(iy, 0, w.y.in - 1), y1 = std::clamp<int64_t>(iy + w.y.kernel - 1, 0, w.y.in - 1);
    int64_t x0 = std::clamp<int64_t>(ix, 0, w.x.in - 1), x1 = std::clamp<int64_t>(ix + w.x.kernel - 1, 0, w.x.in - 1);
    V acc = splat<V>(kMaxPoolStart);
    for (int64_t y = y0; y <= y1; ++y)
        for (int64_t x = x0; x <= x1; ++x) acc = maxOf(acc, loadVector<V>(in + y * s.y + x * s.x));
    return acc;
}

template <class V>
V averageWindow(const float* in, PlaneRef s, int64_t iy, int64_t ix, const PoolWindow& w) {
    const PoolAxis &ay = w.y, &ax = w.x;
    int64_t y0 = std::max<int64_t>(iy, 0), y1 = std::min(iy + ay.kernel, ay.in);
    int64_t x0 = std::max<int64_t>(ix, 0), x1 = std::min(ix + ax.kernel, ax.in);
    bool inside = y0 == iy && x0 == ix && y1 == iy + ay.kernel && x1 == ix + ax.kernel;
    // Like MNN: inner windows sum pre-scaled pixels, border windows scale the sum.
    V weight = splat<V>(inside ? 1.0f / float(ay.kernel * ax.kernel) : 1.0f);
    V acc = splat<V>(0.0f);
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x) acc += loadVector<V>(in + y * s.y + x * s.x) * weight;
    if (inside) return acc;
    int64_t count = w.count == Count::IncludePadding ? (std::min(iy + ay.kernel, ay.in + ay.pad) - iy) *
                                                           (std::min(ix + ax.kernel, ax.in + ax.pad) - ix)
                                                     : (y1 - y0) * (x1 - x0);
    return count > 0 ? acc * splat<V>(1.0f / float(count)) : splat<V>(0.0f);
}

// A K x K window inside the input, unrolled: the same loads and the same order of operations
// as maxWindow / averageWindow take for it, without their bounds.
template <class V, bool Average, int K>
V insideWindow(const float* in, PlaneRef s, int64_t iy, int64_t ix) {
    const float* at = in + iy * s.y + ix * s.x;
    const V weight = splat<V>(1.0f / float(K * K));
    V acc = splat<V>(Average ? 0.0f : kMaxPoolStart);
    for (int y = 0; y < K; ++y)
        for (int x = 0; x < K; ++x) {
            const V v = loadVector<V>(at + y * s.y + x * s.x);
            if constexpr (Average) acc += v * weight;
            else acc = maxOf(acc, v);
        }
    return acc;
}

// Outputs [lo, hi) along an axis whose windows lie inside the input (pad >= 0, stride > 0).
std::pair<int64_t, int64_t> insideOutputs(const PoolAxis& a) {
    const int64_t lo = std::min(a.out, (a.pad + a.stride - 1) / a.stride);
    const int64_t hi = a.in >= a.kernel ? std::min(a.out, (a.in - a.kernel + a.pad) / a.stride + 1) : lo;
    return {lo, std::max(lo, hi)};
}

template <class V, bool Average, int K>
void poolPlane(const float* in, PlaneRef is, float* out, PlaneRef os, const PoolWindow& w) {
    const auto [yLo, yHi] = insideOutputs(w.y);
    const auto [xLo, xHi] = insideOutputs(w.x);
    for (int64_t oy = 0; oy < w.y.out; ++oy) {
        const int64_t iy = w.y.start(oy);
        const bool rowInside = oy >= yLo && oy < yHi;
        for (int64_t ox = 0; ox < w.x.out; ++ox) {
            const int64_t ix = w.x.start(ox);
            auto border = [&] { return Average ? averageWindow<V>(in, is, iy, ix, w) : maxWindow<V>(in, is, iy, ix, w); };
            V v;
            if constexpr (K > 0) v = rowInside && ox >= xLo && ox < xHi ? insideWindow<V, Average, K>(in, is, iy, ix) : border();
            else v = border();
            storeVector(out + oy * os.y + ox * os.x, v);
        }
    }
}

// Square 2x2 and 3x3 windows, the common ones, unroll where they lie inside the input.
template <class V, bool Average>
void poolPlane(const float* in, PlaneRef is, float* out, PlaneRef os, const PoolWindow& w) {
    const bool square = w.y.kernel == w.x.kernel;
    if (square && w.x.kernel == 3) return poolPlane<V, Average, 3>(in, is, out, os, w);
    if (square && w.x.kernel == 2) return poolPlane<V, Average, 2>(in, is, out, os, w);
    poolPlane<V, Average, 0>(in, is, out, os, w);
}

void poolPlane(int lanes, const float* in, PlaneRef is, float* out, PlaneRef os, const PoolWindow& w) {
    if (lanes == 4)
        (w.average ? poolPlane<Lanes4, true> : poolPlane<Lanes4, false>)(in, is, out, os, w);
    else
        (w.average ? poolPlane<float, true> : poolPlane<float, false>)(in, is, out, os, w);
}

// The padding MNN derives for SAME from the output size.
int64_t samePadding(const PoolAxis& a) {
    int64_t needed = (a.out - 1) * a.stride + a.kernel - a.in;
    return needed > 0 ? needed / 2 : 0;
}


// ---- Pooling ----

class Pooling final : public OpKernel {
public:
    explicit Pooling(const fb::Pool& p)
        : mGlobal(p.isGlobal()),
          mAverage(p.type() == fb::PoolType_AVEPOOL),
          mKernelY(p.kernelY()),
          mKernelX(p.kernelX()),
          mStrideY(p.strideY()),
          mStrideX(p.strideX()),
          mPadY(p.padY()),
          mPadX(p.padX()),
          mPadType(p.padType()),
          mCeil(p.ceilModel()),
          mCountType(p.countType()) {
        if (p.pads()) mPads.assign(p.pads()->begin(), p.pads()->end());
        mHasPads = p.pads() != nullptr;
    }

    InputLayout inputLayout(const TensorList&) const override { return InputLayout::AsIs; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0];
        if (in->dimensions() != 4 || !isFloat(in)) return COMPUTE_SIZE_ERROR;
        auto w = window(spatialExtents(in));
        if (!w) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], withSpatial(in, {int(w->y.out), int(w->x.out)}), in->getType(),
                         TensorUtils::layout(in));
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto w = window(spatialExtents(inputs[0]));
        if (!w) return COMPUTE_SIZE_ERROR;
        auto gi = channelGroups(inputs[0]), go = channelGroups(outputs[0]);
        const float* src = inputs[0]->host<float>();
        float* dst = outputs[0]->host<float>();
        for (int n = 0; n < gi.batch; ++n)
            for (int g = 0; g < gi.groups; ++g)
                poolPlane(gi.lanes, src + gi.offset(n, g), {gi.strides[0], gi.strides[1]}, dst + go.offset(n, g),
                          {go.strides[0], go.strides[1]}, *w);
        zeroPaddingLanes(outputs[0]);
        return NO_ERROR;
    }

private:
    // The windows for an input of these [height, width], or nullopt when MNN computes no shape.
    std::optional<PoolWindow> window(const std::vector<int>& hw) const {
        PoolWindow w;
        w.average = mAverage;
        w.y.in = hw[0];
        w.x.in = hw[1];
        if (w.y.in <= 0 || w.x.in <= 0) return std::nullopt;
        if (mGlobal) {
            w.y.kernel = w.y.stride = w.y.in;
            w.x.kernel = w.x.stride = w.x.in;
            w.count = Count::IncludePadding;
            return w;
        }
        if (mPadType != fb::PoolPadType_CAFFE && (mPadX != 0 || mPadY != 0)) return std::nullopt;
        w.y.kernel = mKernelY;
        w.x.kernel = mKernelX;
        w.y.stride = mStrideY;
        w.x.stride = mStrideX;
        // The padded extents fix the output size; the windows start padY / padX before the input.
        int64_t paddedY = w.y.in, paddedX = w.x.in;
        if (mHasPads) {
            if (mPads.size() == 2) paddedY += int64_t(mPads[0]) + mPads[1];
            if (mPads.size() == 4) {
                paddedY += int64_t(mPads[0]) + mPads[2];
                paddedX += int64_t(mPads[1]) + mPads[3];
            }
        } else {
            paddedY += 2 * int64_t(mPadY);
            paddedX += 2 * int64_t(mPadX);
        }
        w.y.out = outputExtent(paddedY, w.y.kernel, w.y.stride);
        w.x.out = outputExtent(paddedX, w.x.kernel, w.x.stride);
        if (w.y.out <= 0 || w.x.out <= 0 || w.y.out > INT32_MAX || w.x.out > INT32_MAX) return std::nullopt;
        switch (mPadType) {
            case fb::PoolPadType_SAME:
                w.y.pad = samePadding(w.y);
                w.x.pad = samePadding(w.x);
                break;
            case fb::PoolPadType_VALID:
                break;
            default:
                w.y.pad = mPadY;
                w.x.pad = mPadX;
                break;
        }
        // MNN treats explicit pads as VALID padding when choosing the default divisor.
        bool caffe = mPadType == fb::PoolPadType_CAFFE && !mHasPads;
        switch (mCountType) {
            case fb::AvgPoolCountType_INCLUDE_PADDING:
                w.count = Count::IncludePadding;
                break;
            case fb::AvgPoolCountType_EXCLUDE_PADDING:
                w.count = Count::ExcludePadding;
                break;
            default:
                w.count = caffe ? Count::IncludePadding : Count::ExcludePadding;
                break;
        }
        return w;
    }

    int64_t outputExtent(int64_t padded, int64_t kernel, int64_t stride) const {
        int64_t k = std::min(kernel, padded);
        // MNN divides in float for the TensorFlow modes.
        switch (mPadType) {
            case fb::PoolPadType_SAME:
                return int64_t(std::ceil(float(padded) / float(stride)));
            case fb::PoolPadType_VALID:
                return int64_t(std::ceil(float(padded - k + 1) / float(stride)));
            default:
                return mCeil ? (padded - k + stride - 1) / stride + 1 : (padded - k) / stride + 1;
        }
    }

    bool mGlobal, mAverage;
    int mKernelY, mKernelX, mStrideY, mStrideX, mPadY, mPadX;
    fb::PoolPadType mPadType;
    bool mCeil;
    fb::AvgPoolCountType mCountType;
    bool mHasPads = false;
    std::vector<int> mPads;
};

bool validPoolType(fb::PoolType t) { return t == fb::PoolType_MAXPOOL || t == fb::PoolType_AVEPOOL; }

// ---- Pooling3D ----

// MNN pools [N, C, D, H, W] in two passes: over H and W with the 2-D rules (so average
// pooling counts that padding by default), then over D excluding padding. Its result is
// NC4HW4 whatever the input's layout (an NHWC one aside); a rank 3 or 4 input takes the
// 2-D global pooling path, whose output keeps the input's layout.
class Pooling3D final : public OpKernel {
public:
    explicit Pooling3D(const fb::Pool3D& p)
        : mGlobal(p.isGlobal()), mAverage(p.type() == fb::PoolType_AVEPOOL), mPadType(p.padType()) {
        if (mGlobal) return;
        std::copy(p.kernels()->begin(), p.kernels()->end(), mKernels.begin());
        std::copy(p.strides()->begin(), p.strides()->end(), mStrides.begin());
        std::copy(p.pads()->begin(), p.pads()->end(), mPads.begin());
    }

    // A rank 3 or 4 input is pooled in its own layout, which its output keeps. A rank 5
    // one arrives plain, so that input and output lanes agree whatever the layouts: the
    // session packs the declared NC4HW4 output.
    InputLayout inputLayout(const TensorList& inputs) const override {
        return inputs[0]->dimensions() >= 5 ? InputLayout::Plain : InputLayout::AsIs;
    }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0];
        if (in->dimensions() < 3 || !isFloat(in) || (!mGlobal && in->dimensions() != 5)) return COMPUTE_SIZE_ERROR;
        auto spatial = spatialExtents(in);
        for (int e : spatial)
            if (e <= 0) return COMPUTE_SIZE_ERROR;
        for (size_t i = 0; i < spatial.size(); ++i) {
            int64_t out = mGlobal ? 1 : outputExtent(i, spatial[i]);
            if (out <= 0 || out > INT32_MAX) return COMPUTE_SIZE_ERROR;
            spatial[i] = int(out);
        }
        Layout layout = TensorUtils::originLayout(in);
        if (in->dimensions() == 5 && layout != Layout::NHWC) layout = Layout::NC4HW4;
        return setOutput(outputs[0], withSpatial(in, spatial), in->getType(), layout);
    }

    size_t scratchBytes(const TensorList& inputs, const TensorList& outputs) const override {
        if (inputs[0]->dimensions() != 5) return 0;
        auto gi = channelGroups(inputs[0]);
        auto out = spatialExtents(outputs[0]);
        return size_t(gi.batch) * gi.groups * gi.lanes * gi.extents[0] * out[1] * out[2] * sizeof(float);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace& ws) const override {
        auto gi = channelGroups(inputs[0]), go = channelGroups(outputs[0]);
        const float* src = inputs[0]->host<float>();
        float* dst = outputs[0]->host<float>();
        if (gi.extents.size() == 3)
            poolVolume(gi, go, src, dst, static_cast<float*>(ws.scratch));
        else
            poolGlobalPlane(gi, go, src, dst);
        zeroPaddingLanes(outputs[0]);
        return NO_ERROR;
    }

private:
    int64_t outputExtent(size_t axis, int64_t in) const {
        switch (mPadType) {
            case fb::PoolPadType_SAME:
                return (in + mStrides[axis] - 1) / mStrides[axis];
            case fb::PoolPadType_VALID:
                return (in - mKernels[axis]) / mStrides[axis] + 1;
            default:
                return (in + 2 * int64_t(mPads[axis]) - mKernels[axis]) / mStrides[axis] + 1;
        }
    }

    // One axis of the windows, for output extent `out`.
    PoolAxis axis(size_t i, int64_t in, int64_t out) const {
        PoolAxis a;
        a.in = in;
        a.out = out;
        if (mGlobal) {
            a.kernel = a.stride = in;
            return a;
        }
        a.kernel = mKernels[i];
        a.stride = mStrides[i];
        if (mPadType == fb::PoolPadType_SAME) a.pad = samePadding(a);
        if (mPadType == fb::PoolPadType_CAFFE) a.pad = mPads[i];
        return a;
    }

    // Global pooling of a rank-3 or rank-4 input: one window over the whole plane.
    void poolGlobalPlane(const ChannelGroups& gi, const ChannelGroups& go, const float* src, float* dst) const {
        bool flat = gi.extents.size() == 1;
        PoolWindow w;
        w.average = mAverage;
        w.y = axis(0, flat ? 1 : gi.extents[0], 1);
        w.x = axis(1, gi.extents.back(), 1);
        PlaneRef is{flat ? 0 : gi.strides[0], gi.strides.back()};
        for (int n = 0; n < gi.batch; ++n)
            for (int g = 0; g < gi.groups; ++g)
                poolPlane(gi.lanes, src + gi.offset(n, g), is, dst + go.offset(n, g), {0, 0}, w);
    }

    void poolVolume(const ChannelGroups& gi, const ChannelGroups& go, const float* src, float* dst,
                    float* scratch) const {
        const int depth = gi.extents[0], outD = go.extents[0], outH = go.extents[1], outW = go.extents[2];
        const int lanes = gi.lanes;
        const ptrdiff_t slice = ptrdiff_t(outH) * outW * lanes;  // one depth of the first pass, per group
        PoolWindow plane;
        plane.average = mAverage;
        plane.y = axis(1, gi.extents[1], outH);
        plane.x = axis(2, gi.extents[2], outW);
        plane.count = mPadType == fb::PoolPadType_CAFFE ? Count::IncludePadding : Count::ExcludePadding;
        PoolWindow column;
        column.average = mAverage;
        column.y = axis(0, depth, outD);
        column.x.in = column.x.out = outH * outW;
        column.count = Count::ExcludePadding;
        for (int n = 0; n < gi.batch; ++n)
            for (int g = 0; g < gi.groups; ++g) {
                float* pass = scratch + (ptrdiff_t(n) * gi.groups + g) * depth * slice;
                for (int d = 0; d < depth; ++d)
                    poolPlane(lanes, src + gi.offset(n, g) + d * gi.strides[0], {gi.strides[1], gi.strides[2]},
                              pass + d * slice, {ptrdiff_t(outW) * lanes, lanes}, plane);
                poolPlane(lanes, pass, {slice, lanes}, dst + go.offset(n, g), {go.strides[0], go.strides[2]}, column);
            }
    }

    bool mGlobal, mAverage;
    fb::PoolPadType mPadType;
    std::array<int, 3> mKernels{1, 1, 1}, mStrides{1, 1, 1}, mPads{0, 0, 0};
};

bool validWindow(int v) { return v > 0 && v <= kMaxWindow; }
bool validPad(int v) { return v >= 0 && v <= kMaxWindow; }

}  // namespace

std::unique_ptr<OpKernel> makePooling(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    auto p = paramAs<fb::Pool>(op, error);
    if (!p) return nullptr;
    if (!validPoolType(p->type())) {
        error = "unknown pool type";
        return nullptr;
    }
    if (!p->isGlobal() && !(validWindow(p->kernelX()) && validWindow(p->kernelY()) && validWindow(p->strideX()) &&
                            validWindow(p->strideY()))) {
        error = "invalid pool kernel or stride";
        return nullptr;
    }
    bool pads = validPad(p->padX()) && validPad(p->padY());
    if (p->pads())
        for (int v : *p->pads()) pads &= validPad(v);
    if (!pads) {
        error = "invalid pool padding";
        return nullptr;
    }
    return std::make_unique<Pooling>(*p);
}

std::unique_ptr<OpKernel> makePooling3D(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    auto p = paramAs<fb::Pool3D>(op, error);
    if (!p) return nullptr;
    if (!validPoolType(p->type())) {
        error = "unknown pool type";
        return nullptr;
    }
    if (!p->isGlobal()) {
        auto sized = [](const flatbuffers::Vector<int>* v) { return v && v->size() == 3; };
        if (!sized(p->kernels()) || !sized(p->strides()) || !sized(p->pads())) {
            error = "Pooling3D needs three kernels, strides and pads";
            return nullptr;
        }
        for (int i = 0; i < 3; ++i)
            if (!validWindow(p->kernels()->Get(i)) || !validWindow(p->strides()->Get(i)) ||
                !validPad(p->pads()->Get(i))) {
                error = "invalid Pooling3D kernel, stride or pad";
                return nullptr;
            }
    }
    return std::make_unique<Pooling3D>(*p);
}

}  // namespace MNN
