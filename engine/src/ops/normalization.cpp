// Softmax, LayerNorm, and the per-channel affine ops BatchNorm and Scale.
#include <algorithm>
#include <cmath>
#include <optional>

#include "ops/op.hpp"
#include "ops/spatial.hpp"

namespace MNN {

namespace {


// A tensor seen as [outer][length][inner] around one axis or a run of axes.
struct AxisSplit {
    // One is the empty product, so a part that covers no dims contributes a factor of 1.
    size_t outer = 1, length = 1, inner = 1;
};
// Dims before `first` multiply into outer, those through `last` into length and the rest into
// inner. {2, 3, 4, 5} around axis 1 gives 2, 3 and 20. Element (o, j, i) then sits at (o * length
// + j) * inner + i. An empty range with first = rank and last = rank - 1 puts everything in outer.
AxisSplit splitAround(const Tensor* t, int first, int last) {
    AxisSplit s;
    for (int i = 0; i < t->dimensions(); ++i)
        (i < first ? s.outer : i <= last ? s.length : s.inner) *= size_t(t->length(i));
    return s;
}

// ---- Softmax ----

class Softmax final : public OpKernel {
public:
    // The axis is kept as given, possibly negative, because the rank is known only once an input
    // arrives.
    explicit Softmax(int axis) : mAxis(axis) {}

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        int axis = mAxis;
        // normalizeAxis writes to its argument, hence the local copy of mAxis.
        if (!isFloat(inputs[0]) || !normalizeAxis(axis, inputs[0]->dimensions())) return COMPUTE_SIZE_ERROR;
        return setOutputLike(outputs[0], inputs[0]);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        int axis = mAxis;
        // The result is not tested here: inferShape must already have accepted this input's rank.
        normalizeAxis(axis, inputs[0]->dimensions());
        auto s = splitAround(inputs[0], axis, axis);
        // With no values along the axis, reading x[0] below would run outside the data.
        if (s.length == 0) return NO_ERROR;
        const float* src = inputs[0]->host<float>();
        float* dst = outputs[0]->host<float>();
        for (size_t o = 0; o < s.outer; ++o)
            for (size_t i = 0; i < s.inner; ++i) {
                const float* x = src + o * s.length * s.inner + i;
                float* y = dst + o * s.length * s.inner + i;
                // Subtracting the largest value leaves the softmax unchanged but makes the largest
                // exponent 0, so for finite inputs exp cannot overflow and the sum is at least
                // about 1. For 1000 and 1001 the terms are 0.368 and 1, giving 0.269 and 0.731.
                float peak = x[0];
                for (size_t c = 1; c < s.length; ++c) peak = std::max(peak, x[c * s.inner]);
                float sum = 0.0f;
                for (size_t c = 0; c < s.length; ++c) {
                    y[c * s.inner] = std::exp(x[c * s.inner] - peak);
                    sum += y[c * s.inner];
                }
                float scale = 1.0f / sum;
                for (size_t c = 0; c < s.length; ++c) y[c * s.inner] *= scale;
            }
        return NO_ERROR;
    }

private:
    int mAxis;
};

// ---- LayerNorm ----

// Normalises runs of `length` values `stride` apart, as MNN's layer norm does: mean, then
// mean squared deviation, in float; gamma and beta indexed by position in the run.
void normalizeRun(const float* x, float* y, size_t length, size_t stride, float epsilon, bool rms, const float* gamma,
                  const float* beta) {
    // In RMS mode the mean stays 0, so the loop below sums plain squares and nothing is subtracted
    // from the values.
    float mean = 0.0f;
    if (!rms) {
        float sum = 0.0f;
        for (size_t j = 0; j < length; ++j) sum += x[j * stride];
        mean = sum / float(length);
    }
    float squares = 0.0f;
    for (size_t j = 0; j < length; ++j) {
        float d = x[j * stride] - mean;
        squares += d * d;
    }
    // Epsilon sits inside the root and, when positive, keeps a constant run from dividing by zero.
    // With epsilon 0, the values 1 and 3 have mean 2 and mean square 1, and come out as -1 and 1.
    float inv = 1.0f / std::sqrt(squares / float(length) + epsilon);
    for (size_t j = 0; j < length; ++j) {
        float v = (x[j * stride] - mean) * inv;
        // beta is read only when gamma is present, so the two must be supplied together;
        // makeLayerNorm fills both or neither.
        y[j * stride] = gamma ? v * gamma[j] + beta[j] : v;
    }
}

// inferShape and run both get their runs from split, so the length that gamma is checked against
// is the one normalizeRun later indexes.
class LayerNorm final : public OpKernel {
public:
    LayerNorm(std::vector<int> axes, float epsilon, int group, bool rms, std::vector<float> gamma,
              std::vector<float> beta)
        : mAxes(std::move(axes)),
          mEpsilon(epsilon),
          mGroup(group),
          mRms(rms),
          mGamma(std::move(gamma)),
          mBeta(std::move(beta)) {}

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        if (!isFloat(inputs[0])) return COMPUTE_SIZE_ERROR;
        auto s = split(inputs[0]);
        // normalizeRun reads gamma[j] for each position in the run, so any other size would read
        // out of bounds or leave values unused. With groups the expected size is that of one
        // group.
        if (!s || (!mGamma.empty() && mGamma.size() != s->length)) return COMPUTE_SIZE_ERROR;
        return setOutputLike(outputs[0], inputs[0]);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto s = split(inputs[0]);
        if (!s) return COMPUTE_SIZE_ERROR;
        const float* src = inputs[0]->host<float>();
        float* dst = outputs[0]->host<float>();
        // A null gamma tells normalizeRun to skip the scale and shift.
        const float* gamma = mGamma.empty() ? nullptr : mGamma.data();
        for (size_t o = 0; o < s->outer; ++o)
            for (size_t i = 0; i < s->inner; ++i) {
                // Offset of the run's first value; the following ones are s->inner apart.
                size_t at = o * s->length * s->inner + i;
                normalizeRun(src + at, dst + at, s->length, s->inner, mEpsilon, mRms, gamma, mBeta.data());
            }
        return NO_ERROR;
    }

private:
    // Which values normalise together. MNN takes as many trailing dims as there are axes
    // when the axes end at the last dim, moves a run of axes elsewhere to the end first,
    // and with groups splits everything after the batch dim into equal parts.
    std::optional<AxisSplit> split(const Tensor* t) const {
        int rank = t->dimensions();
        if (rank == 0) return std::nullopt;
        // With more than one group the axes are ignored.
        if (mGroup > 1) {
            // The batch, and the values of each batch item (counted even when the batch is empty).
            const AxisSplit batch = splitAround(t, 1, rank - 1);
            if (batch.length % size_t(mGroup) != 0) return std::nullopt;
            // For {2, 6, 4, 4} and 3 groups, each batch item has 96 values, giving 6 runs of 32
            // adjacent values.
            return AxisSplit{batch.outer * mGroup, batch.length / mGroup, 1};
        }
        int count = int(mAxes.size());
        if (count > rank) return std::nullopt;
        // Without axes each value is a run of its own: everything goes to outer, and length and
        // inner stay 1.
        if (count == 0) return splitAround(t, rank, rank - 1);
        int last = mAxes.back(), first = mAxes.front();
        // Only the first and last axis are looked at, and then the number of axes picks the dims.
        // Axes {1, 3} on rank 4 therefore normalise dims 2 and 3.
        bool trailing = (first < 0 && last == -1) || (last > 0 && last == rank - 1) || (first == 0 && rank == 1);
        if (trailing) return splitAround(t, rank - count, rank - 1);
        // Elsewhere the axes must span a gapless run, since splitAround can describe only adjacent
        // dims. Axes {1, 2} on {2, 3, 4, 5} give outer 2, length 12 and inner 5, while {1, 3} on
        // rank 5 is refused.
        if (!normalizeAxis(first, rank) || !normalizeAxis(last, rank) || last - first + 1 != count) return std::nullopt;
        return splitAround(t, first, last);
    }

    std::vector<int> mAxes;
    float mEpsilon;
    int mGroup;
    bool mRms;
    std::vector<float> mGamma, mBeta;  // both empty or both of the normalised length
};

// ---- BatchNorm, Scale ----

// y = x * scale[c] + shift[c] over the channels, in the input's own layout.
class ChannelAffine final : public OpKernel {
public:
    // mChannels must stay declared before mScale: members are initialised in declaration order,
    // and it reads scale.size() before the vector is moved away.
    ChannelAffine(std::vector<float> scale, std::vector<float> shift)
        : mChannels(scale.size()), mScale(std::move(scale)), mShift(std::move(shift)) {
        // Rounds up to whole groups of four, so 5 channels get 8 entries. run reads a full group
        // of lanes at a time and would otherwise pass the end of the vectors in the last group.
        size_t padded = (mChannels + 3) / 4 * 4;
        mScale.resize(padded, 0.0f);
        mShift.resize(padded, 0.0f);
    }

    InputLayout inputLayout(const TensorList&) const override { return InputLayout::AsIs; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0];
        // The rank test comes first so that channelGroups sees only tensors that have a channel
        // dim.
        if (!isFloat(in) || in->dimensions() < 2 || size_t(channelGroups(in).channels) != mChannels)
            return COMPUTE_SIZE_ERROR;
        return setOutputLike(outputs[0], in);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto g = channelGroups(inputs[0]);
        size_t plane = 1;
        for (int e : g.extents) plane *= size_t(e);
        // One stride steps through the whole plane, which relies on the pixels of a group being
        // evenly spaced across all spatial dims. Without spatial dims there is a single pixel and
        // the step is not used.
        ptrdiff_t pixel = g.strides.empty() ? g.lanes : g.strides.back();
        const float* src = inputs[0]->host<float>();
        float* dst = outputs[0]->host<float>();
        for (int n = 0; n < g.batch; ++n)
            for (int c = 0; c < g.groups; ++c) {
                const float* x = src + g.offset(n, c);
                float* y = dst + g.offset(n, c);
                // Group c starts at channel c * lanes, so with four lanes group 1 uses entries 4
                // to 7.
                const float* scale = &mScale[size_t(c) * g.lanes];
                const float* shift = &mShift[size_t(c) * g.lanes];
                for (size_t p = 0; p < plane; ++p)
                    for (int l = 0; l < g.lanes; ++l) y[p * pixel + l] = x[p * pixel + l] * scale[l] + shift[l];
            }
        // The loop also writes the lanes past the last channel. Their scale and shift are 0, but 0
        // times an infinity or NaN is NaN, so the result there may not be zero.
        zeroPaddingLanes(outputs[0]);
        return NO_ERROR;
    }

private:
    size_t mChannels;
    std::vector<float> mScale, mShift;  // per channel, padded to whole groups of four channels
};

// The first `n` values of a parameter array, or nullopt when it has fewer.
std::optional<std::vector<float>> firstValues(const flatbuffers::Vector<float>* v, size_t n) {
    // Surplus values are dropped without an error.
    if (!v || v->size() < n) return std::nullopt;
    return std::vector<float>(v->begin(), v->begin() + n);
}

}  // namespace

std::unique_ptr<OpKernel> makeSoftmax(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    auto p = paramAs<fb::Axis>(op, error);
    if (!p) return nullptr;
    return std::make_unique<Softmax>(p->axis());
}

std::unique_ptr<OpKernel> makeLayerNorm(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    auto p = paramAs<fb::LayerNorm>(op, error);
    if (!p) return nullptr;
    std::vector<int> axes;
    // A missing axis list leaves the vector empty, which split treats as one run per value unless
    // groups are set.
    if (p->axis()) axes.assign(p->axis()->begin(), p->axis()->end());
    std::vector<float> gamma, beta;
    // MNN applies gamma and beta only when both are there.
    if (p->gamma() && p->beta()) {
        if (p->gamma()->size() != p->beta()->size()) {
            error = "LayerNorm gamma and beta sizes differ";
            return nullptr;
        }
        gamma.assign(p->gamma()->begin(), p->gamma()->end());
        beta.assign(p->beta()->begin(), p->beta()->end());
    }
    return std::make_unique<LayerNorm>(std::move(axes), p->epsilon(), p->group(), p->useRMSNorm(), std::move(gamma),
                                       std::move(beta));
}

std::unique_ptr<OpKernel> makeBatchNorm(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    auto p = paramAs<fb::BatchNorm>(op, error);
    if (!p) return nullptr;
    // Zero or negative counts become 0 before the cast, which would otherwise turn a negative one
    // into a huge size. The check below then rejects them.
    size_t channels = p->channels() > 0 ? size_t(p->channels()) : 0;
    auto slope = firstValues(p->slopeData(), channels), mean = firstValues(p->meanData(), channels),
         var = firstValues(p->varData(), channels), bias = firstValues(p->biasData(), channels);
    if (channels == 0 || !slope || !mean || !var || !bias) {
        error = "BatchNorm needs slope, mean, variance and bias for every channel";
        return nullptr;
    }
    std::vector<float> scale(channels), shift(channels);
    for (size_t c = 0; c < channels; ++c) {
        // Folds (x - mean) * slope / sqrt(var + epsilon) + bias into one scale and shift per
        // channel. With slope 2, variance 4, epsilon 0, mean 3 and bias 1, scale is 1 and shift is
        // -2, so x = 5 gives 3 either way.
        scale[c] = (*slope)[c] / std::sqrt((*var)[c] + p->epsilon());
        shift[c] = (*bias)[c] - (*mean)[c] * scale[c];
    }
    return std::make_unique<ChannelAffine>(std::move(scale), std::move(shift));
}

std::unique_ptr<OpKernel> makeScale(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    auto p = paramAs<fb::Scale>(op, error);
    if (!p) return nullptr;
    if (!p->scaleData() || p->scaleData()->size() == 0) {
        error = "Scale has no scale data";
        return nullptr;
    }
    // The number of scales defines the channel count, which ChannelAffine later compares with the
    // input's channels.
    size_t channels = p->scaleData()->size();
    std::vector<float> scale(p->scaleData()->begin(), p->scaleData()->end()), shift(channels, 0.0f);
    // An empty bias array is treated like a missing one, leaving each shift at 0.
    if (p->biasData() && p->biasData()->size() > 0) {
        auto bias = firstValues(p->biasData(), channels);
        if (!bias) {
            error = "Scale has fewer biases than scales";
            return nullptr;
        }
        shift = std::move(*bias);
    }
    return std::make_unique<ChannelAffine>(std::move(scale), std::move(shift));
}

}  // namespace MNN
