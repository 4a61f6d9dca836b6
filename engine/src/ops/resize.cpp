// Spatial resizing (Interp) and padding (Padding).
#include <algorithm>
#include <cmath>
#include <optional>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "ops/op.hpp"
#include "ops/spatial.hpp"

namespace MNN {

namespace {

// ---- Interp ----

// MNN's resize kinds (Interp.resizeType).
enum ResizeType { kNearest = 1, kBilinear = 2, kCubic = 3, kNearestRound = 4 };

// Source coordinate of output index i: i * scale + offset.
struct AxisMap {
    float scale = 0.0f, offset = 0.0f;
    float at(int i) const { return float(i) * scale + offset; }
};

int clampIndex(int64_t v, int extent) { return int(std::clamp<int64_t>(v, 0, extent - 1)); }

// An extent computed in float, truncated like MNN; nullopt when no int holds it.
std::optional<int> truncatedExtent(float v) {
    if (!(v > -1.0f && v < 2147483648.0f)) return std::nullopt;
    return int(v);
}

// in / out as MNN's x86 build computes the height (and depth) ratio: its fast-math code
// multiplies by a once-refined reciprocal estimate, which can land an ulp off the exact
// quotient. Copied so that nearest and cubic sampling pick the same rows (2x nearest
// upsampling depends on it); widths use exact division there.
float heightRatio(int in, int out) {
#if defined(__SSE__)
    __m128 o = _mm_set_ss(float(out));
    __m128 r = _mm_rcp_ss(o);
    r = _mm_sub_ss(_mm_add_ss(r, r), _mm_mul_ss(_mm_mul_ss(o, r), r));
    return float(in) * _mm_cvtss_f32(r);
#else
    return float(in) / float(out);
#endif
}

// MNN's cubic weights, with a = -0.75 whatever the model says; part of them in double as MNN.
struct CubicWeights {
    float w[4];
    explicit CubicWeights(float t) {
        float ta = 1.0f + t, td = 2.0f - t, u = 1.0f - t;
        w[0] = float(3.0f - 6.0f * ta + 5.0f * 0.75 * ta * ta - 0.75f * ta * ta * ta);
        w[1] = 1.0f - 2.25f * t * t + 1.25f * t * t * t;
        w[2] = float(1.0f - 2.25f * u * u + 1.25 * u * u * u);
        w[3] = float(3.0f - 6.0f * td + 5.0f * 0.75 * td * td - 0.75f * td * td * td);
    }
};

// The source taps and weights of one output index along an axis.
struct Taps {
    int index[4];
    float weight[4];
};

std::vector<Taps> tapsFor(ResizeType type, const AxisMap& map, int in, int out) {
    std::vector<Taps> taps(out);
    for (int i = 0; i < out; ++i) {
        float s = map.at(i);
        auto& t = taps[i];
        switch (type) {
            case kNearest:
                t.index[0] = clampIndex(int(std::floor(s)), in);
                break;
            case kNearestRound:
                t.index[0] = clampIndex(int(std::floor(s + 0.499f)), in);
                break;
            case kBilinear: {
                int i0 = int(std::floor(s));
                float f = s - float(i0);
                t.index[0] = clampIndex(i0, in);
                t.index[1] = clampIndex(i0 + 1, in);
                t.weight[0] = 1.0f - f;
                t.weight[1] = f;
                break;
            }
            case kCubic: {
                // MNN truncates towards zero for the taps but measures the fraction from the floor.
                int i0 = int(s);
                CubicWeights cw(s - std::floor(s));
                for (int k = 0; k < 4; ++k) {
                    t.index[k] = clampIndex(i0 - 1 + k, in);
                    t.weight[k] = cw.w[k];
                }
                break;
            }
        }
    }
    return taps;
}

int tapCount(ResizeType type) { return type == kBilinear ? 2 : type == kCubic ? 4 : 1; }

// Resizes one channel group: each output pixel blends T x T taps, across each tapped row
// first and then down the rows, in MNN's order.
template <class V, int T>
void resizePlane(const float* in, const ChannelGroups& gi, float* out, const ChannelGroups& go,
                 const std::vector<Taps>& rows, const std::vector<Taps>& cols) {
    const int outH = go.extents[0], outW = go.extents[1];
    for (int oy = 0; oy < outH; ++oy) {
        const Taps& ry = rows[oy];
        for (int ox = 0; ox < outW; ++ox) {
            const Taps& cx = cols[ox];
            V acc = splat<V>(0.0f);
            for (int a = 0; a < T; ++a) {
                const float* row = in + ry.index[a] * gi.strides[0];
                if (T == 1) {
                    acc = loadVector<V>(row + cx.index[0] * gi.strides[1]);
                    continue;
                }
                V line = splat<V>(0.0f);
                for (int b = 0; b < T; ++b)
                    line += loadVector<V>(row + cx.index[b] * gi.strides[1]) * splat<V>(cx.weight[b]);
                acc += line * splat<V>(ry.weight[a]);
            }
            storeVector(out + oy * go.strides[0] + ox * go.strides[1], acc);
        }
    }
}

template <class V>
void resizePlane(ResizeType type, const float* in, const ChannelGroups& gi, float* out, const ChannelGroups& go,
                 const std::vector<Taps>& rows, const std::vector<Taps>& cols) {
    switch (tapCount(type)) {
        case 1:
            return resizePlane<V, 1>(in, gi, out, go, rows, cols);
        case 2:
            return resizePlane<V, 2>(in, gi, out, go, rows, cols);
        default:
            return resizePlane<V, 4>(in, gi, out, go, rows, cols);
    }
}

class Interp final : public OpKernel {
public:
    explicit Interp(const fb::Interp& p)
        : mType(ResizeType(p.resizeType())),
          mOutW(p.outputWidth()),
          mOutH(p.outputHeight()),
          mWidthScale(p.widthScale()),
          mHeightScale(p.heightScale()),
          mAlignCorners(p.alignCorners()),
          mHalfPixelCenters(p.halfPixelCenters()),
          mMode(p.ctm()) {}

    InputLayout inputLayout(const TensorList&) const override { return InputLayout::AsIs; }
    std::vector<int> shapeInputs() const override { return {1}; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0];
        if (in->dimensions() != 4 || in->getType() != halide_type_of<float>()) return COMPUTE_SIZE_ERROR;
        auto dims = in->shape();
        if (auto perDim = perDimensionInput(inputs)) {
            // ONNX Resize: sizes (int) or scales (float) for every dimension.
            for (int i = 0; i < 4; ++i) {
                auto extent = perDim->getType().code == halide_type_int
                                  ? std::optional<int>(perDim->host<int32_t>()[i])
                                  : truncatedExtent(perDim->host<float>()[i] * float(dims[i]));
                if (!extent) return COMPUTE_SIZE_ERROR;
                dims[i] = *extent;
            }
            // Only height and width resize; MNN would fold batch or channel changes into 3-D resizing.
            int channelAxis = TensorUtils::layout(in) == Layout::NHWC ? 3 : 1;
            if (dims[0] != in->length(0) || dims[channelAxis] != in->length(channelAxis)) return NOT_SUPPORT;
            return setOutput(outputs[0], dims, in->getType(), TensorUtils::layout(in));
        }
        auto hw = outputSize(inputs);
        if (!hw) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], withSpatial(in, *hw), in->getType(), TensorUtils::layout(in));
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto gi = channelGroups(inputs[0]), go = channelGroups(outputs[0]);
        const int inH = gi.extents[0], inW = gi.extents[1], outH = go.extents[0], outW = go.extents[1];
        if (inH <= 0 || inW <= 0) return outH * outW == 0 ? NO_ERROR : INVALID_VALUE;
        AxisMap ym, xm;
        if (!coordinateMaps(inputs, inH, inW, outH, outW, ym, xm)) return NOT_SUPPORT;
        auto rows = tapsFor(mType, ym, inH, outH), cols = tapsFor(mType, xm, inW, outW);
        const float* src = inputs[0]->host<float>();
        float* dst = outputs[0]->host<float>();
        for (int n = 0; n < gi.batch; ++n)
            for (int g = 0; g < gi.groups; ++g) {
                const float* plane = src + gi.offset(n, g);
                float* target = dst + go.offset(n, g);
                if (gi.lanes == 4)
                    resizePlane<Lanes4>(mType, plane, gi, target, go, rows, cols);
                else
                    resizePlane<float>(mType, plane, gi, target, go, rows, cols);
            }
        zeroPaddingLanes(outputs[0]);
        return NO_ERROR;
    }

private:
    // Input 1 when it holds a value per dimension of input 0 (ONNX Resize's sizes or scales).
    static const Tensor* perDimensionInput(const TensorList& inputs) {
        if (inputs.size() < 2) return nullptr;
        auto t = inputs[1];
        return t->dimensions() >= 1 && t->length(0) == inputs[0]->dimensions() && TensorUtils::elementCount(t) >= 4
                   ? t
                   : nullptr;
    }

    // [height, width] from the parameters (one input) or from a [height, width] input.
    std::optional<std::vector<int>> outputSize(const TensorList& inputs) const {
        auto in = inputs[0];
        auto hw = spatialExtents(in);
        std::optional<int> w = 0, h = 0;
        if (inputs.size() == 1) {
            w = mOutW;
            h = mOutH;
            if (w == 0 || h == 0) {
                w = truncatedExtent(float(hw[1]) * mWidthScale);
                h = truncatedExtent(float(hw[0]) * mHeightScale);
            }
        } else {
            auto shape = inputs[1];
            if (TensorUtils::elementCount(shape) != 2) return std::nullopt;
            bool isFloat = shape->getType().code == halide_type_float;
            h = isFloat ? truncatedExtent(shape->host<float>()[0]) : shape->host<int32_t>()[0];
            w = isFloat ? truncatedExtent(shape->host<float>()[1]) : shape->host<int32_t>()[1];
        }
        if (!w || !h || (*w == 0 && *h == 0)) return std::nullopt;
        return std::vector<int>{*h, *w};
    }

    // Source coordinates of output rows and columns, as MNN derives them from the coordinate
    // mode; false for a mode MNN does not run.
    bool coordinateMaps(const TensorList& inputs, int inH, int inW, int outH, int outW, AxisMap& y, AxisMap& x) const {
        // Given scales replace the in/out ratios, except where a mode fixes the ratio itself.
        // MNN reads them at [2] and [3] whatever the layout.
        auto scales = perDimensionInput(inputs);
        bool fromScales = scales && scales->getType().code == halide_type_float;
        if (fromScales) {
            y.scale = 1.0f / scales->host<float>()[2];
            x.scale = 1.0f / scales->host<float>()[3];
        }
        // `estimated`: the modes whose height ratio MNN's build takes from heightRatio().
        auto ratios = [&](bool estimated) {
            if (fromScales) return;
            y.scale = estimated ? heightRatio(inH, outH) : float(inH) / float(outH);
            x.scale = float(inW) / float(outW);
        };
        auto alignCorners = [](int in, int out, AxisMap& m) {
            m.scale = out == 1 ? 0.0f : float(in - 1) / float(out - 1);
        };
        auto halfPixel = [](AxisMap& m) { m.offset = 0.5f * m.scale - 0.5f; };
        switch (mMode) {
            case fb::CoordinateTransformationMode_NotSet:
                // Old models' nearest resizing never used half pixels.
                if (mHalfPixelCenters && mType != kNearest) {
                    ratios(true);
                    halfPixel(y), halfPixel(x);
                } else if (mAlignCorners) {
                    if (!fromScales) alignCorners(inH, outH, y), alignCorners(inW, outW, x);
                } else {
                    ratios(true);
                }
                return true;
            case fb::CoordinateTransformationMode_AlignCorners:
                alignCorners(inH, outH, y), alignCorners(inW, outW, x);
                return true;
            case fb::CoordinateTransformationMode_HalfPixels:
                ratios(true);
                halfPixel(y), halfPixel(x);
                return true;
            case fb::CoordinateTransformationMode_PytorchHalfPixels: {
                // A single output pixel samples the first input pixel.
                auto pytorch = [&](int in, int out, AxisMap& m) {
                    if (out > 1) {
                        if (!fromScales) m.scale = float(in) / float(out);
                        halfPixel(m);
                    } else if (!fromScales) {
                        m.scale = 0.0f;
                    }
                };
                pytorch(inH, outH, y), pytorch(inW, outW, x);
                return true;
            }
            case fb::CoordinateTransformationMode_Asymmetric:
                ratios(true);
                return true;
            case fb::CoordinateTransformationMode_TensorflowHalfPixels:
                ratios(false);
                y.offset = 0.5f * y.scale;
                x.offset = 0.5f * x.scale;
                return true;
            default:
                return false;  // TensorflowCropAndResize, which MNN does not run either
        }
    }

    ResizeType mType;
    int mOutW, mOutH;
    float mWidthScale, mHeightScale;
    bool mAlignCorners, mHalfPixelCenters;
    fb::CoordinateTransformationMode mMode;
};

// ---- Padding ----

// Where an output index reads from along one axis: an input index, or -1 for the constant.
class PadAxis {
public:
    PadAxis(int in, int before, fb::PadValueMode mode) : mIn(in), mBefore(before), mMode(mode) {}
    int source(int o) const {
        int64_t i = int64_t(o) - mBefore;
        if (i >= 0 && i < mIn) return i;
        switch (mMode) {
            case fb::PadValueMode_REFLECT:
                i = i < 0 ? -i : 2 * int64_t(mIn - 1) - i;
                break;
            case fb::PadValueMode_SYMMETRIC:
                i = i < 0 ? -i - 1 : 2 * int64_t(mIn) - 1 - i;
                break;
            case fb::PadValueMode_EDGE:
                break;
            default:
                return -1;
        }
        // Padding wider than the input repeats the edge instead of reading outside it.
        return clampIndex(i, mIn);
    }

private:
    int mIn, mBefore;
    fb::PadValueMode mMode;
};

class Padding final : public OpKernel {
public:
    explicit Padding(fb::PadValueMode mode) : mMode(mode) {}

    std::vector<int> shapeInputs() const override { return {1}; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0];
        auto pads = inputs[1];
        int rank = in->dimensions();
        if (pads->getType().code != halide_type_int || pads->getType().bits != 32 ||
            TensorUtils::elementCount(pads) < size_t(2 * rank))
            return COMPUTE_SIZE_ERROR;
        if (inputs.size() > 2 && inputs[2]->getType() != in->getType()) return COMPUTE_SIZE_ERROR;
        auto dims = in->shape();
        const int32_t* p = pads->host<int32_t>();
        for (int i = 0; i < rank; ++i) {
            int64_t extent = int64_t(dims[i]) + p[2 * i] + p[2 * i + 1];
            if (extent < 0 || extent > INT32_MAX) return COMPUTE_SIZE_ERROR;
            dims[i] = int(extent);
        }
        return setOutput(outputs[0], dims, in->getType(), TensorUtils::layout(in));
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        switch (inputs[0]->getType().bytes()) {
            case 1:
                return pad<uint8_t>(inputs, outputs[0]);
            case 2:
                return pad<uint16_t>(inputs, outputs[0]);
            case 4:
                return pad<uint32_t>(inputs, outputs[0]);
            default:
                return NOT_SUPPORT;
        }
    }

private:
    template <typename T>
    ErrorCode pad(const TensorList& inputs, Tensor* output) const {
        auto in = inputs[0];
        const int rank = in->dimensions();
        T fill{};
        if (inputs.size() > 2 && TensorUtils::elementCount(inputs[2]) > 0) fill = inputs[2]->host<T>()[0];
        T* dst = output->host<T>();
        size_t total = TensorUtils::elementCount(output);
        if (TensorUtils::elementCount(in) == 0 || rank == 0) {
            // Nothing to copy or mirror from.
            std::fill(dst, dst + total, rank == 0 && total ? in->host<T>()[0] : fill);
            return NO_ERROR;
        }
        const int32_t* p = inputs[1]->host<int32_t>();
        std::vector<PadAxis> axes;
        for (int i = 0; i < rank; ++i) axes.emplace_back(in->length(i), p[2 * i], mMode);
        // Input element strides, and the source of every column of the innermost axis.
        std::vector<size_t> stride(rank, 1);
        for (int i = rank - 1; i > 0; --i) stride[i - 1] = stride[i] * in->length(i);
        const int width = output->length(rank - 1);
        std::vector<int> column(width);
        for (int x = 0; x < width; ++x) column[x] = axes[rank - 1].source(x);

        const T* src = in->host<T>();
        std::vector<int> at(rank, 0);  // output coordinates of the current row
        for (size_t row = 0; row * width < total; ++row) {
            T* out = dst + row * width;
            std::optional<size_t> base = 0;
            for (int i = 0; i + 1 < rank && base; ++i) {
                int s = axes[i].source(at[i]);
                base = s < 0 ? std::nullopt : std::optional<size_t>(*base + s * stride[i]);
            }
            for (int x = 0; x < width; ++x) out[x] = base && column[x] >= 0 ? src[*base + column[x]] : fill;
            for (int i = rank - 2; i >= 0 && ++at[i] == output->length(i); --i) at[i] = 0;
        }
        return NO_ERROR;
    }

    fb::PadValueMode mMode;
};

}  // namespace

std::unique_ptr<OpKernel> makeInterp(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 2, 1, error)) return nullptr;
    auto p = paramAs<fb::Interp>(op, error);
    if (!p) return nullptr;
    if (p->resizeType() < kNearest || p->resizeType() > kNearestRound) {
        error = "unknown resize type";
        return nullptr;
    }
    return std::make_unique<Interp>(*p);
}

std::unique_ptr<OpKernel> makePadding(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 2, 3, 1, error)) return nullptr;
    // Without parameters MNN pads with the constant.
    auto p = op.main_as<fb::PadParam>();
    auto mode = p ? p->mode() : fb::PadValueMode_CONSTANT;
    if (mode < fb::PadValueMode_CONSTANT || mode > fb::PadValueMode_EDGE) {
        error = "unknown padding mode";
        return nullptr;
    }
    return std::make_unique<Padding>(mode);
}

}  // namespace MNN
