// Ops that move elements: concatenation and splitting, slicing, packing, transposes,
// tiling and broadcasting, gathers, and the generators Range, Fill and ZerosLike.
// All work on row-major extents (the session unpacks NC4HW4 inputs) and on any element
// type, copying elements by width.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "ops/data_movement.hpp"

namespace MNN {

namespace {

size_t inputCount(const fb::Op& op) { return op.inputIndexes() ? op.inputIndexes()->size() : 0; }

// Half-open, so `to` is left out; a `to` at or below `from` gives an empty list instead of a
// negative size.
std::vector<int> indexRange(int from, int to) {
    std::vector<int> r(std::max(0, to - from));
    std::iota(r.begin(), r.end(), from);
    return r;
}

// Offset and strides count elements, not bytes; the element width is passed to copyStrided
// separately. The tensor's element count goes along as the extent of the memory behind this side.
StridedSide sideOf(const Tensor* t, std::vector<int64_t> strides, int64_t offset = 0) {
    return {offset, std::move(strides), TensorUtils::elementCount(t)};
}

void zeroFill(Tensor* t) { std::memset(t->host<void>(), 0, *TensorUtils::byteSize(t)); }

// Products of the extents before and after `axis`.
struct Split3 {
    int64_t outside = 1, axis = 1, inside = 1;
};
// For dims {2, 3, 4, 5} and axis 1 this gives outside 2, axis 3, inside 20. An axis at either end
// leaves the product on that side at 1. The axis must already be normalized, since it indexes dims
// directly.
Split3 splitAt(const std::vector<int>& dims, int axis) {
    Split3 s;
    for (int i = 0; i < axis; ++i) s.outside *= dims[i];
    s.axis = dims[axis];
    for (size_t i = axis + 1; i < dims.size(); ++i) s.inside *= dims[i];
    return s;
}

// Copies `parts` (each [outside, length_i, inside]) into or out of `whole`
// ([outside, sum, inside]) one after another along the middle axis.
ErrorCode copyAlongAxis(const TensorList& parts, Tensor* whole, int axis, bool intoWhole, bool partsLackAxis) {
    // The axes on either side of the split collapse into one each, so a part is copied as
    // `outside` rows of length * inside elements. Joining [2, 3, 4] and [2, 1, 4] along axis 1
    // gives a whole of [2, 4, 4] with a row stride of 16: the first part fills 12 elements of each
    // row from offset 0, the second fills 4 from offset 12.
    auto dims = whole->shape();
    auto s = splitAt(dims, axis);
    const size_t bytes = whole->getType().bytes();
    int64_t offset = 0;
    for (auto part : parts) {
        // Parts of Pack and Unpack have no such axis, so asking them for its length would read a
        // different axis or one past their rank. They count as one slice each.
        int64_t length = partsLackAxis ? 1 : part->length(axis);
        std::vector<int64_t> extents = {s.outside, length * s.inside};
        auto partSide = sideOf(part, {length * s.inside, 1});
        auto wholeSide = sideOf(whole, {s.axis * s.inside, 1}, offset * s.inside);
        bool ok = intoWhole ? copyStrided(part->host<void>(), partSide, whole->host<void>(), wholeSide, extents, bytes)
                            : copyStrided(whole->host<void>(), wholeSide, part->host<void>(), partSide, extents, bytes);
        // Parts handled before the failure stay copied; nothing is rolled back.
        if (!ok) return INVALID_VALUE;
        // The offset advances by the parts' own lengths and is not compared with the whole's
        // extent here. When splitting, lengths that add up to less than the extent leave the tail
        // of the whole unread.
        offset += length;
    }
    return NO_ERROR;
}

// ---- Concat, Pack ----

class ConcatKernel : public OpKernel {
public:
    explicit ConcatKernel(int axis) : mAxis(axis) {}
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto dims = inputs[0]->shape();
        int axis = mAxis;
        // normalizeAxis rewrites its argument, and the method is const, so it works on a copy of
        // mAxis. run repeats the step for the same reason.
        if (!normalizeAxis(axis, static_cast<int>(dims.size()))) return COMPUTE_SIZE_ERROR;
        int64_t total = 0;
        for (auto t : inputs) {
            // Rank is compared before the extents are, so that the loop below can index dims by
            // the axes of `t`.
            if (t->getType() != inputs[0]->getType() || t->dimensions() != inputs[0]->dimensions()) return COMPUTE_SIZE_ERROR;
            for (int i = 0; i < t->dimensions(); ++i)
                if (i != axis && t->length(i) != dims[i]) return COMPUTE_SIZE_ERROR;
            // The sum is kept in 64 bits, since several valid int extents can add up to more than
            // an int holds; toExtents then decides whether the total is usable as an extent.
            total += t->length(axis);
        }
        auto extent = toExtents({total});
        if (!extent) return COMPUTE_SIZE_ERROR;
        dims[axis] = (*extent)[0];
        return setOutput(outputs[0], dims, inputs[0]->getType(), TensorUtils::originLayout(inputs[0]));
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        int axis = mAxis;
        // The result is ignored because inferShape has already accepted this axis for the same
        // rank: concatenation leaves the number of axes unchanged.
        normalizeAxis(axis, outputs[0]->dimensions());
        return copyAlongAxis(inputs, outputs[0], axis, true, false);
    }

private:
    int mAxis;
};

// Stacks equally shaped inputs along a new axis.
class PackKernel : public OpKernel {
public:
    explicit PackKernel(int axis) : mAxis(axis) {}
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto dims = inputs[0]->shape();
        int axis = mAxis;
        // The new axis may also come after the last one, hence the rank plus one: inputs of rank 2
        // accept axis 2. That is the output's rank, so run gets the same position by normalizing
        // against the output.
        if (!normalizeAxis(axis, static_cast<int>(dims.size()) + 1)) return COMPUTE_SIZE_ERROR;
        for (auto t : inputs)
            if (t->getType() != inputs[0]->getType() || !TensorUtils::sameShape(t, inputs[0])) return COMPUTE_SIZE_ERROR;
        // Stacking three [4, 5] inputs at axis 1 gives [4, 3, 5]. Inputs need equal shapes
        // throughout, as there is no axis along which they could differ.
        dims.insert(dims.begin() + axis, static_cast<int>(inputs.size()));
        return setOutput(outputs[0], dims, inputs[0]->getType(), TensorUtils::originLayout(inputs[0]));
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        int axis = mAxis;
        normalizeAxis(axis, outputs[0]->dimensions());
        return copyAlongAxis(inputs, outputs[0], axis, true, true);
    }

private:
    int mAxis;
};

// ---- Slice (split), Unpack, SliceTf ----

// Splits along an axis. The slice points mean, by the model's source: for Caffe, the
// positions where outputs start; otherwise output lengths (one may be -1). A single
// point (or none) with one input splits evenly: into as many parts as outputs, or for
// Torch into parts of the point's length, or for TensorFlow into the point's count.
class SliceKernel : public OpKernel {
public:
    SliceKernel(int axis, std::vector<int> points, fb::NetSource source, bool pointsFromInput)
        : mAxis(axis), mPoints(std::move(points)), mSource(source), mPointsFromInput(pointsFromInput) {}
    // Points that arrive as a tensor decide the output shapes, so input 1 has to be readable when
    // inferShape runs. Points from the parameters need no input values.
    std::vector<int> shapeInputs() const override { return mPointsFromInput ? std::vector<int>{1} : std::vector<int>{}; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto dims = inputs[0]->shape();
        int axis = mAxis;
        if (!normalizeAxis(axis, static_cast<int>(dims.size()))) return COMPUTE_SIZE_ERROR;
        // The split is settled here once. run does not look at the points again but takes the
        // lengths from the outputs' extents, so the outputs must keep the shapes set here.
        auto lengths = outputLengths(inputs, dims[axis], static_cast<int>(outputs.size()));
        if (!lengths) return COMPUTE_SIZE_ERROR;
        for (size_t i = 0; i < outputs.size(); ++i) {
            dims[axis] = (*lengths)[i];
            if (auto code = setOutput(outputs[i], dims, inputs[0]->getType(), TensorUtils::originLayout(inputs[0])); code != NO_ERROR)
                return code;
        }
        return NO_ERROR;
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        int axis = mAxis;
        normalizeAxis(axis, inputs[0]->dimensions());
        // The roles are reversed compared with concatenation: the input is the whole and the
        // outputs are the parts written from it.
        return copyAlongAxis(outputs, inputs[0], axis, false, false);
    }

private:
    std::optional<std::vector<int>> outputLengths(const TensorList& inputs, int extent, int outputs) const {
        auto points = mPoints;
        if (mPointsFromInput) {
            auto values = intValues(inputs[1]);
            if (!values) return std::nullopt;
            points = *values;
        }
        std::vector<int> lengths;
        if (mSource == fb::NetSource_CAFFE) {
            // N cut positions make N + 1 outputs. The extent is added as a last position below, so
            // points {2, 5} on an extent of 9 give the lengths 2, 3 and 4.
            if (static_cast<int>(points.size()) + 1 != outputs) return std::nullopt;
            int64_t previous = 0;
            points.push_back(extent);
            for (int p : points) {
                // Subtracted in 64 bits because two int positions can lie further apart than an
                // int can express. Positions that go backwards produce a negative length, which
                // the final loop refuses.
                int64_t length = int64_t(p) - previous;
                if (length < INT32_MIN || length > INT32_MAX) return std::nullopt;
                lengths.push_back(static_cast<int>(length));
                previous = p;
            }
        } else if (!mPointsFromInput && points.size() <= 1) {
            // This branch is for points from the parameters. A single point read from input 1 is
            // taken as a length in the branch below, not as a request for an even split.
            lengths.assign(outputs, evenLength(points, extent, outputs));
        } else {
            // Surplus points are dropped and missing ones refused. The cut comes before the search
            // for -1, so an open length among the dropped points plays no part.
            if (static_cast<int>(points.size()) < outputs) return std::nullopt;
            points.resize(outputs);
            auto open = std::find(points.begin(), points.end(), -1);
            // Two open lengths would leave the split undetermined.
            if (open != points.end() && std::find(open + 1, points.end(), -1) != points.end()) return std::nullopt;
            int64_t known = 0;
            for (int p : points) known += p == -1 ? 0 : p;
            // The open output takes what the others leave: {2, -1, 3} on an extent of 10 becomes
            // {2, 5, 3}. Known lengths of 6 on an extent of 4 make it -2, which is refused below.
            if (open != points.end()) *open = static_cast<int>(extent - known);
            lengths = points;
        }
        // Common check for the three ways of getting lengths: none may be negative and together
        // they may not exceed the extent. Using less is accepted; an even split of 10 into 3
        // outputs takes 3 each and leaves the last slice out.
        int64_t used = 0;
        for (int l : lengths) {
            if (l < 0) return std::nullopt;
            used += l;
        }
        if (used > extent) return std::nullopt;
        return lengths;
    }
    int evenLength(const std::vector<int>& points, int extent, int outputs) const {
        // For Torch the point is itself the length. For TensorFlow it is a count that overrules
        // the number of outputs: point 4 with 2 outputs and an extent of 8 gives lengths of 2, so
        // the outputs cover the first half. Other sources that get here ignore the point.
        if (mSource == fb::NetSource_TORCH && !points.empty()) return points[0];
        int parts = outputs;
        if (mSource == fb::NetSource_TENSORFLOW && !points.empty() && points[0] != outputs) parts = points[0];
        // A count of zero or less becomes the length -1, which outputLengths refuses; this also
        // keeps the division away from zero.
        return parts > 0 ? extent / parts : -1;
    }

    int mAxis;
    std::vector<int> mPoints;
    fb::NetSource mSource;
    bool mPointsFromInput;
};

// Splits into slices of one along an axis, which the outputs lack; there may be fewer
// outputs than slices.
class UnpackKernel : public OpKernel {
public:
    explicit UnpackKernel(int axis) : mAxis(axis) {}
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto dims = inputs[0]->shape();
        int axis = mAxis;
        // More outputs than slices are refused, since the copy would run past the end of the axis.
        // The axis is normalized first because the second test indexes dims with it.
        if (!normalizeAxis(axis, static_cast<int>(dims.size())) || static_cast<int>(outputs.size()) > dims[axis])
            return COMPUTE_SIZE_ERROR;
        // Unpacking [2, 3, 4] along axis 1 gives outputs of [2, 4], one for each of the slices 0,
        // 1, 2 in order.
        dims.erase(dims.begin() + axis);
        for (auto out : outputs)
            if (auto code = setOutput(out, dims, inputs[0]->getType(), TensorUtils::originLayout(inputs[0])); code != NO_ERROR)
                return code;
        return NO_ERROR;
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        int axis = mAxis;
        normalizeAxis(axis, inputs[0]->dimensions());
        return copyAlongAxis(outputs, inputs[0], axis, false, true);
    }

private:
    int mAxis;
};

// TensorFlow's Slice: begin (negative counts from the end) and size (-1: to the end).
class SliceTfKernel : public OpKernel {
public:
    // Begin and size determine the output shape, so both must be readable during shape inference.
    // run reads them again through boxOf, which means they have to hold the same values then.
    std::vector<int> shapeInputs() const override { return {1, 2}; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto box = boxOf(inputs);
        if (!box) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], box->second, inputs[0]->getType(), TensorUtils::originLayout(inputs[0]));
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto box = boxOf(inputs);
        if (!box) return INVALID_VALUE;
        auto strides = rowMajorStrides(inputs[0]->shape());
        int64_t offset = 0;
        // The offset is that of the box's first corner: for an input of [3, 4] and begins {1, 2}
        // the strides are {4, 1} and the offset is 6. The input side keeps the strides of the full
        // input, so the copy skips what lies outside the box, while the output is dense.
        for (size_t i = 0; i < strides.size(); ++i) offset += box->first[i] * strides[i];
        std::vector<int64_t> extents(box->second.begin(), box->second.end());
        bool ok = copyStrided(inputs[0]->host<void>(), sideOf(inputs[0], strides, offset), outputs[0]->host<void>(),
                              sideOf(outputs[0], rowMajorStrides(box->second)), extents, inputs[0]->getType().bytes());
        return ok ? NO_ERROR : INVALID_VALUE;
    }

private:
    // Begins and sizes, validated against the input's extents.
    static std::optional<std::pair<std::vector<int>, std::vector<int>>> boxOf(const TensorList& inputs) {
        auto dims = inputs[0]->shape();
        auto begin = intValues(inputs[1]), size = intValues(inputs[2]);
        // A scalar input has no axis to slice and is refused, as are lists that do not name a
        // begin and a size for each input axis.
        if (dims.empty() || !begin || !size || begin->size() != dims.size() || size->size() != dims.size())
            return std::nullopt;
        for (size_t i = 0; i < dims.size(); ++i) {
            int& b = (*begin)[i];
            int& s = (*size)[i];
            if (b < 0) b += dims[i];
            // The begin is checked first: "to the end" from a begin far outside overflows.
            if (b < 0 || b > dims[i]) return std::nullopt;
            if (s == -1) s = dims[i] - b;
            // Sizes are not clamped: begin 4 and size 2 on an extent of 5 is an error. A begin
            // equal to the extent is accepted with size 0, or with -1, which then becomes 0.
            if (s < 0 || s > dims[i] - b) return std::nullopt;
        }
        return std::make_pair(*begin, *size);
    }
};

// ---- StridedSlice ----

// One input axis as a strided slice reads it: `count` output elements from `start` in
// steps of `step`, of which only the first `readable` are read (MNN sizes some empty
// slices as one element that it never writes). Elements not read are zeros.
struct SliceAxis {
    // `start` and `step` are in units of this axis, with a negative step reading backwards.
    // `start` may lie outside [0, extent), which makes the slice irregular unless it is empty.
    int64_t start, step, count, extent, readable;
};
// The two lists need not line up. A shrunk axis has an entry in `axes` but none in `outputDims`,
// and a new axis has the reverse. Slicing [4, 5, 6] with a shrunk first entry and 1:4 as second
// gives outputDims {3, 6} and axis counts {1, 3, 6}.
struct StridedSlicePlan {
    std::vector<int> outputDims;  // after new axes and shrinking
    std::vector<SliceAxis> axes;  // one per input axis
};

// One entry of a strided slice, as expanded from begin/end/strides and the masks.
struct SliceEntry {
    int begin, end, stride;
    bool beginMask = false, endMask = false, shrink = false, newAxis = false;
};

int clampIndex(int v, int extent, bool exclusive) {
    // On an extent of 5 an inclusive index ends up in 0..4: 9 becomes 4, -1 becomes 4 and -7
    // becomes 0. An exclusive one has a place more on both sides, so 9 becomes 5 and -7 becomes
    // -1, the position before the first element.
    int hi = extent - 1, lo = -extent;
    if (exclusive) ++hi, --lo;
    v = std::max(lo, std::min(hi, v));
    return v < 0 ? v + extent : v;
}

// The slice of one input axis, by MNN's rules: a begin below zero wraps modulo the
// extent; an end before the begin with a positive stride gives (end - begin - 1) / stride
// + 1 elements in C's truncating division, so one element for strides above one. What is
// read follows MNN's execution, which clamps a negative stride's end to the input's rank.
SliceAxis sliceAxis(const SliceEntry& s, int extent, int rank) {
    // A shrunk axis takes a single element, so its listed stride, even a zero one, does not
    // matter.
    const int stride = s.shrink ? 1 : s.stride;
    int64_t begin, end;
    if (s.beginMask) begin = stride < 0 ? extent - 1 : 0;
    else begin = stride < 0 ? clampIndex(s.begin, extent, false) : std::min(extent, s.begin);
    // Rounds up to the number of extents needed to reach zero: begin -7 on an extent of 5 adds 10
    // and gives 3, and -5 gives 0. An empty axis is left out because the division would be by
    // zero.
    if (begin < 0 && extent > 0) begin += (-begin + extent - 1) / extent * extent;
    // With a negative stride, -1 means the position before element 0, so that element is included.
    // Negative ends therefore all become -1 in that direction instead of counting from the back.
    if (s.endMask) end = stride < 0 ? -1 : extent;
    else end = stride < 0 ? std::max(-1, std::min(extent, s.end)) : clampIndex(s.end, extent, true);
    // The count is taken over an ascending range. Begin 4, end -1 and stride -2 turn into the
    // range -1 to 4 with step 2, giving (4 + 1 - 1) / 2 + 1 = 3 elements: 4, 2 and 0. For a
    // positive stride whose end precedes its begin, the range collapses to nothing and the
    // numerator is -1.
    int64_t lo = begin, hi = end, step = stride;
    if (hi < lo) {
        std::swap(lo, hi);
        if (step < 0) step = -step;
        else lo = hi;
    }
    int64_t count = std::max<int64_t>(0, (hi - lo - 1) / step + 1);
    int64_t readEnd = stride > 0 || s.endMask ? end : std::max(-1, std::min(rank, s.end));
    // Uses the range before it was collapsed, so it can be smaller than the count. Begin 3, end 1
    // and stride 2 give a count of 1 but (1 - 3 - 1) / 2 + 1 = 0 readable elements, so that output
    // element is not taken from the input.
    int64_t readable = stride > 0 ? (end - begin - 1) / stride + 1 : (readEnd - begin + 1) / stride + 1;
    // An empty axis has no element to pick, hence the minimum with the extent.
    if (s.shrink) count = readable = std::min(1, extent);
    // The returned step is the signed stride, not the `step` used for counting, which may have had
    // its sign removed.
    return {begin, stride, count, extent, std::max<int64_t>(0, std::min(readable, count))};
}

// Reads a strided slice out of input 0, or writes input 4 into one. inferShape and run both
// rebuild the plan through planSlice, so the index inputs must not change in between. run hands
// slices that stay inside the input to copyStrided and visits the others element by element.
class StridedSliceKernel : public OpKernel {
public:
    StridedSliceKernel(const fb::StridedSliceParam* param, int inputs) : mParam(param), mInputs(inputs) {}
    // When writing, input 4 holds data whose values do not affect the shape, so inputs 1 to 3
    // suffice. When reading, a fifth input is ONNX's steps and is needed as well.
    std::vector<int> shapeInputs() const override { return indexRange(1, writes() ? 4 : mInputs); }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        StridedSlicePlan plan;
        if (auto code = planSlice(inputs, plan); code != NO_ERROR) return code;
        if (writes()) {
            std::vector<int> counts;
            // The value is matched against the counts of the input's axes, in which a shrunk axis
            // still appears with count 1 and a new axis does not appear.
            for (auto& a : plan.axes) counts.push_back(static_cast<int>(a.count));
            if (inputs[4]->getType() != inputs[0]->getType() || !broadcastSide(inputs[4], counts)) return COMPUTE_SIZE_ERROR;
            return setOutputLike(outputs[0], inputs[0]);
        }
        return setOutput(outputs[0], plan.outputDims, inputs[0]->getType(), TensorUtils::originLayout(inputs[0]));
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        StridedSlicePlan plan;
        if (planSlice(inputs, plan) != NO_ERROR) return INVALID_VALUE;
        const Tensor* input = inputs[0];
        Tensor* output = outputs[0];
        const size_t bytes = input->getType().bytes();
        auto inStrides = rowMajorStrides(input->shape());
        std::vector<int> counts;
        std::vector<int64_t> extents;
        // Strides are added in the loop below. When writing, this side describes the slice within
        // the output, which works because the output has the input's shape.
        StridedSide sliced = sideOf(input, {});
        bool regular = true;
        for (size_t i = 0; i < plan.axes.size(); ++i) {
            auto& a = plan.axes[i];
            counts.push_back(static_cast<int>(a.count));
            extents.push_back(a.count);
            sliced.offset += a.start * inStrides[i];
            sliced.strides.push_back(a.step * inStrides[i]);
            auto inside = [&](int64_t index) { return index >= 0 && index < a.extent; };
            // Indices along an axis change steadily, so testing the first and last is enough:
            // start 4, step -2 and count 3 end at 0. An empty axis passes without the test, since
            // its start may be out of range though nothing is read.
            regular = regular && a.readable == a.count && (a.count == 0 || (inside(a.start) && inside(a.start + (a.count - 1) * a.step)));
        }
        auto in = input->host<uint8_t>();
        auto out = output->host<uint8_t>();
        if (writes()) {
            // The output begins as a full copy of input 0, and the slice is then overwritten. The
            // order matters, as copying afterwards would wipe out the written values.
            std::memcpy(out, in, *TensorUtils::byteSize(output));
            auto value = broadcastSide(inputs[4], counts);
            if (!value) return INVALID_VALUE;
            if (regular) return copyStrided(inputs[4]->host<void>(), *value, out, sliced, extents, bytes) ? NO_ERROR : INVALID_VALUE;
            // Here the position reported for the input is used as the destination in the output.
            // `at` finds the matching element of the value, where a stride of 0 repeats it. A
            // position of -1 writes nothing and leaves the copied input element in place.
            forEachIrregular(plan, inStrides, input, [&](const std::vector<int64_t>& index, int64_t, int64_t from) {
                int64_t at = value->offset;
                for (size_t i = 0; i < index.size(); ++i) at += index[i] * value->strides[i];
                if (from >= 0) std::memcpy(out + from * bytes, inputs[4]->host<uint8_t>() + at * bytes, bytes);
            });
            return NO_ERROR;
        }
        // The output is addressed by the counts rather than by its own shape. The shapes differ by
        // axes of one element, which do not alter the row-major order.
        if (regular)
            return copyStrided(in, sliced, out, sideOf(output, rowMajorStrides(counts)), extents, bytes) ? NO_ERROR : INVALID_VALUE;
        // Must come before the visit, which skips elements that are not read and relies on their
        // being zero already.
        zeroFill(output);
        forEachIrregular(plan, inStrides, input, [&](const std::vector<int64_t>&, int64_t to, int64_t from) {
            if (from >= 0) std::memcpy(out + to * bytes, in + from * bytes, bytes);
        });
        return NO_ERROR;
    }

private:
    // With five inputs and fromType 0 the op writes input 4 into the slice of input 0.
    bool writes() const { return mParam->fromType() == 0 && mInputs == 5; }

    ErrorCode planSlice(const TensorList& inputs, StridedSlicePlan& plan) const {
        auto dims = inputs[0]->shape();
        const int rank = static_cast<int>(dims.size());
        std::vector<SliceEntry> entries;
        if (rank == 0 || !expandEntries(inputs, rank, dims, entries)) return COMPUTE_SIZE_ERROR;
        size_t consumed = 0;
        for (auto& s : entries) {
            // Tested before the shrink flag, so an entry with both set adds an axis. It uses up no
            // input axis.
            if (s.newAxis) {
                plan.outputDims.push_back(1);
                continue;
            }
            // Fails when entries outnumber the input's axes, and for a zero stride, by which
            // sliceAxis would divide. Shrunk entries are exempt because their stride is replaced
            // by 1.
            if (consumed == dims.size() || (!s.shrink && s.stride == 0)) return COMPUTE_SIZE_ERROR;
            auto axis = sliceAxis(s, dims[consumed++], rank);
            if (!s.shrink) plan.outputDims.push_back(static_cast<int>(axis.count));
            plan.axes.push_back(axis);
        }
        // Axes beyond the listed entries are taken whole.
        for (; consumed < dims.size(); ++consumed) {
            plan.outputDims.push_back(dims[consumed]);
            plan.axes.push_back({0, 1, dims[consumed], dims[consumed], dims[consumed]});
        }
        // New axes can push the output past the supported rank even if the input is within it.
        return plan.outputDims.size() <= static_cast<size_t>(kMaxDims) ? NO_ERROR : COMPUTE_SIZE_ERROR;
    }

    // The entries: for fromType 1 (ONNX Slice: starts, ends, axes, steps,
    // negative values counting once from the end) one entry per input axis; for fromType 0
    // (TensorFlow) the listed entries, with an ellipsis expanded to full axes.
    bool expandEntries(const TensorList& inputs, int rank, const std::vector<int>& dims, std::vector<SliceEntry>& entries) const {
        auto begin = intValues(inputs[1]), end = intValues(inputs[2]);
        if (!begin || !end || begin->size() != end->size() || begin->size() > static_cast<size_t>(kMaxDims)) return false;
        const int n = static_cast<int>(begin->size());
        // Bits at or beyond the number of listed entries count as unset. The limit on that number
        // above also bounds the shift.
        auto bit = [n](int mask, int i) { return i < n && ((mask >> i) & 1) != 0; };
        auto entry = [&](int b, int e, int s, int maskIndex) {
            SliceEntry slice{b, e, s};
            slice.beginMask = bit(mParam->beginMask(), maskIndex);
            slice.endMask = bit(mParam->endMask(), maskIndex);
            slice.shrink = bit(mParam->shrinkAxisMask(), maskIndex);
            slice.newAxis = bit(mParam->newAxisMask(), maskIndex);
            return slice;
        };
        const int ellipsis = mParam->ellipsisMask();
        // Clearing the lowest set bit leaves something when there are two or more: 6 & 5 is 4.
        // More than one ellipsis would be ambiguous.
        if (ellipsis & (ellipsis - 1)) return false;
        if (mParam->fromType() == 1) {
            std::optional<std::vector<int>> axes, steps;
            // The assignment inside the condition is intended: an input that is absent leaves the
            // optional empty and the defaults apply, while one that is present but unreadable
            // fails.
            if (inputs.size() >= 4 && !(axes = intValues(inputs[3]))) return false;
            if (inputs.size() >= 5 && !(steps = intValues(inputs[4]))) return false;
            if ((axes && static_cast<int>(axes->size()) < n) || (steps && static_cast<int>(steps->size()) < n)) return false;
            // Starts from the full range of each axis, then overwrites the axes that are named,
            // which may come in any order. An axis named twice keeps the values of its last
            // mention.
            for (int i = 0; i < rank; ++i) entries.push_back(entry(0, dims[i], 1, i));
            for (int i = 0; i < n; ++i) {
                int axis = axes ? (*axes)[i] : i;
                if (!normalizeAxis(axis, rank)) return false;
                auto& s = entries[axis];
                if (steps) s.stride = (*steps)[i];
                // On an extent of 5, -1 becomes 4 and -6 becomes -1. What is still negative goes
                // on to the rules of sliceAxis, so with a negative step an end of -6 reaches down
                // to and including element 0.
                s.begin = (*begin)[i] < 0 ? (*begin)[i] + dims[axis] : (*begin)[i];
                s.end = (*end)[i] < 0 ? (*end)[i] + dims[axis] : (*end)[i];
            }
            return true;
        }
        if (mParam->fromType() != 0) return false;
        // Without a strides input the stride is 1 throughout. A longer list is accepted and its
        // surplus ignored.
        std::vector<int> strides(n, 1);
        if (inputs.size() >= 4) {
            auto values = intValues(inputs[3]);
            if (!values || static_cast<int>(values->size()) < n) return false;
            strides.assign(values->begin(), values->begin() + n);
        }
        if (!ellipsis) {
            for (int i = 0; i < n; ++i) entries.push_back(entry((*begin)[i], (*end)[i], strides[i], i));
            return true;
        }
        int at = 0;
        while (at < n && !bit(ellipsis, at)) ++at;
        // The ellipsis bit lies beyond the listed entries.
        if (at == n) return false;
        // As MNN: the ellipsis covers rank - n + 1 axes, not counting new axes.
        const int covered = rank - n;
        // `i` walks the positions to fill and `next` the listed entries. For rank 4, two entries
        // and the ellipsis first, `covered` is 2: positions 0 to 2 become full axes, and position
        // 3 takes entry 1, the increment at `at` having stepped over the ellipsis's own entry.
        for (int i = 0, next = 0; i < rank; ++i) {
            if (i == at) ++next;
            if (i >= at && i <= at + covered) {
                entries.push_back(SliceEntry{0, dims[i], 1});
            } else {
                if (next >= n) return false;
                entries.push_back(entry((*begin)[next], (*end)[next], strides[next], next));
                ++next;
            }
        }
        return true;
    }

    // Visits a degenerate slice element by element (index, position in the slice, and the
    // input element read or -1). As MNN, an index past its axis reads on into the next
    // row when that is still inside the input; elements beyond `readable` are not read.
    template <typename Visit>
    static void forEachIrregular(const StridedSlicePlan& plan, const std::vector<int64_t>& inStrides, const Tensor* input,
                                 Visit visit) {
        const int64_t inputCount = static_cast<int64_t>(TensorUtils::elementCount(input));
        int64_t total = 1;
        // The product of the counts, so a single empty axis means that nothing is visited.
        for (auto& a : plan.axes) total *= a.count;
        std::vector<int64_t> index(plan.axes.size(), 0);
        for (int64_t at = 0; at < total; ++at) {
            int64_t from = 0;
            bool read = true;
            for (size_t i = 0; i < index.size(); ++i) {
                read = read && index[i] < plan.axes[i].readable;
                // Positions are summed over the axes before the bounds check, which is what lets
                // an index run on into the next row: in an input of [2, 3], row 0 and column 3
                // give element 3, the first of row 1.
                from += (plan.axes[i].start + index[i] * plan.axes[i].step) * inStrides[i];
            }
            visit(index, at, read && from >= 0 && from < inputCount ? from : -1);
            // Advances the index like an odometer, innermost axis first, in step with `at`. With
            // counts {2, 3}, index {0, 2} is followed by {1, 0} as `at` goes from 2 to 3.
            for (size_t k = index.size(); k-- > 0;) {
                if (++index[k] < plan.axes[k].count) break;
                index[k] = 0;
            }
        }
    }

    // Input 4 read broadcast (right-aligned, as numpy) to the slice's extents.
    static std::optional<StridedSide> broadcastSide(const Tensor* value, const std::vector<int>& counts) {
        auto dims = value->shape();
        if (dims.size() > counts.size()) return std::nullopt;
        auto strides = rowMajorStrides(dims);
        // Strides start at 0, which repeats the value along axes it lacks or has with extent 1. A
        // value of shape [3] against counts {2, 3} gets the strides {0, 1}.
        StridedSide side = sideOf(value, std::vector<int64_t>(counts.size(), 0));
        const size_t lead = counts.size() - dims.size();
        for (size_t i = 0; i < dims.size(); ++i) {
            if (dims[i] == counts[lead + i]) side.strides[lead + i] = strides[i];
            else if (dims[i] != 1) return std::nullopt;
        }
        return side;
    }

    // Not owned: this points into the serialized op, which has to outlive the kernel.
    const fb::StridedSliceParam* mParam;
    int mInputs;
};

// ---- Permute, Transpose ----

ErrorCode transposedShape(const Tensor* input, const std::vector<int>& perm, Tensor* output) {
    // The length check together with the refusal of repeats makes the order a true permutation.
    // Negative entries are refused, not wrapped. Order {2, 0, 1} turns [2, 3, 4] into [4, 2, 3].
    const int rank = input->dimensions();
    if (static_cast<int>(perm.size()) != rank) return COMPUTE_SIZE_ERROR;
    std::vector<bool> seen(rank, false);
    std::vector<int> dims;
    for (int p : perm) {
        if (p < 0 || p >= rank || seen[p]) return COMPUTE_SIZE_ERROR;
        seen[p] = true;
        dims.push_back(input->length(p));
    }
    return setOutput(output, dims, input->getType(), TensorUtils::originLayout(input));
}

ErrorCode transpose(const Tensor* input, const std::vector<int>& perm, Tensor* output) {
    auto inStrides = rowMajorStrides(input->shape());
    std::vector<int64_t> extents, from;
    for (size_t i = 0; i < perm.size(); ++i) {
        extents.push_back(output->length(static_cast<int>(i)));
        // Output axis i walks the input with the stride of the axis it came from. For an input of
        // [2, 3, 4] the strides are {12, 4, 1}, and order {2, 0, 1} makes them {1, 12, 4}. The
        // order indexes the strides unchecked, so it must be one that transposedShape has
        // accepted.
        from.push_back(inStrides[perm[i]]);
    }
    bool ok = copyStrided(input->host<void>(), sideOf(input, from), output->host<void>(),
                          sideOf(output, rowMajorStrides(output->shape())), extents, input->getType().bytes());
    return ok ? NO_ERROR : INVALID_VALUE;
}

// Permute: the order from the parameters; without one, the axes reversed.
class PermuteKernel : public OpKernel {
public:
    explicit PermuteKernel(std::optional<std::vector<int>> order) : mOrder(std::move(order)) {}
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        return transposedShape(inputs[0], orderFor(inputs[0]), outputs[0]);
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        return transpose(inputs[0], orderFor(inputs[0]), outputs[0]);
    }

private:
    std::vector<int> orderFor(const Tensor* input) const {
        // An order that is present but empty is used as given and fits a scalar alone; the
        // reversal applies when there is no order at all. For rank 3 the reversal is {2, 1, 0}.
        if (mOrder) return *mOrder;
        auto order = indexRange(0, input->dimensions());
        std::reverse(order.begin(), order.end());
        return order;
    }
    std::optional<std::vector<int>> mOrder;
};

// Transpose: the order from input 1.
class TransposeKernel : public OpKernel {
public:
    std::vector<int> shapeInputs() const override { return {1}; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto perm = intValues(inputs[1]);
        if (!perm || inputs[1]->dimensions() != 1) return COMPUTE_SIZE_ERROR;
        return transposedShape(inputs[0], *perm, outputs[0]);
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        // Read again without repeating the permutation check, so input 1 must still hold what
        // inferShape validated.
        auto perm = intValues(inputs[1]);
        return perm ? transpose(inputs[0], *perm, outputs[0]) : INVALID_VALUE;
    }
};

// ---- Tile, BroadcastTo ----

class TileKernel : public OpKernel {
public:
    std::vector<int> shapeInputs() const override { return {1}; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto multiples = intValues(inputs[1]);
        auto dims = inputs[0]->shape();
        if (!multiples || multiples->size() != dims.size()) return COMPUTE_SIZE_ERROR;
        std::vector<int64_t> tiled;
        for (size_t i = 0; i < dims.size(); ++i) {
            // Zero is allowed and gives an empty output.
            if ((*multiples)[i] < 0) return COMPUTE_SIZE_ERROR;
            // Widened before multiplying, so that an oversized product reaches toExtents intact
            // and is judged there.
            tiled.push_back(int64_t(dims[i]) * (*multiples)[i]);
        }
        auto extents = toExtents(tiled);
        if (!extents) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], *extents, inputs[0]->getType(), TensorUtils::originLayout(inputs[0]));
    }
    // The output seen as [m0, d0, m1, d1, ...]: the input repeated along every m axis.
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto dims = inputs[0]->shape();
        auto inStrides = rowMajorStrides(dims);
        auto outStrides = rowMajorStrides(outputs[0]->shape());
        std::vector<int64_t> extents, from, to;
        for (size_t i = 0; i < dims.size(); ++i) {
            // The repeat count is recovered from the output's extent, so run does not read the
            // multiples. A zero extent would divide by zero; it gets no repeats, as there is
            // nothing to copy.
            int64_t repeats = dims[i] ? outputs[0]->length(static_cast<int>(i)) / dims[i] : 0;
            extents.insert(extents.end(), {repeats, dims[i]});
            from.insert(from.end(), {0, inStrides[i]});
            // Stepping along the repeat axis skips one whole copy of the input axis. Tiling [2, 3]
            // by {2, 1} gives an output of [4, 3] with extents {2, 2, 1, 3}, input strides {0, 3,
            // 0, 1} and output strides {6, 3, 3, 1}.
            to.insert(to.end(), {dims[i] * outStrides[i], outStrides[i]});
        }
        bool ok = copyStrided(inputs[0]->host<void>(), sideOf(inputs[0], from), outputs[0]->host<void>(),
                              sideOf(outputs[0], to), extents, inputs[0]->getType().bytes());
        return ok ? NO_ERROR : INVALID_VALUE;
    }
};

// Broadcasts the input and the target shape against each other (right-aligned; either
// side's 1 stretches), as ONNX's Expand.
class BroadcastToKernel : public OpKernel {
public:
    std::vector<int> shapeInputs() const override { return {1}; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto target = intValues(inputs[1]);
        if (!target) return COMPUTE_SIZE_ERROR;
        auto in = inputs[0]->shape();
        // Either shape may have more axes, so the result begins as the longer one and the shorter
        // is merged into its trailing axes. Input [3, 1] and target {2, 1, 4} give [2, 3, 4]. A 1
        // in the target keeps the input's extent instead of shrinking it.
        auto& longer = in.size() > target->size() ? in : *target;
        auto& shorter = in.size() > target->size() ? *target : in;
        std::vector<int> dims = longer;
        const size_t lead = longer.size() - shorter.size();
        for (size_t i = 0; i < shorter.size(); ++i) {
            int a = shorter[i], b = longer[lead + i];
            if (a != b && a != 1 && b != 1) return COMPUTE_SIZE_ERROR;
            if (a != 1) dims[lead + i] = a;
        }
        return setOutput(outputs[0], dims, inputs[0]->getType(), TensorUtils::originLayout(inputs[0]));
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto in = inputs[0]->shape();
        auto out = outputs[0]->shape();
        auto inStrides = rowMajorStrides(in);
        // Axes that the input lacks or stretches keep stride 0 and so reread the same elements.
        // Going from [3, 1] to [2, 3, 4] uses the input strides {0, 1, 0}. The output's rank is at
        // least the input's, as inferShape made it.
        std::vector<int64_t> from(out.size(), 0), extents(out.begin(), out.end());
        const size_t lead = out.size() - in.size();
        for (size_t i = 0; i < in.size(); ++i)
            if (in[i] == out[lead + i]) from[lead + i] = inStrides[i];
        bool ok = copyStrided(inputs[0]->host<void>(), sideOf(inputs[0], from), outputs[0]->host<void>(),
                              sideOf(outputs[0], rowMajorStrides(out)), extents, inputs[0]->getType().bytes());
        return ok ? NO_ERROR : INVALID_VALUE;
    }
};

// ---- Gather ----

// Gathers slices of input 0 along an axis (an Axis parameter, else input 2, else 0) at
// the int32 indices of input 1. As in MNN, an axis of -rank is refused and indices
// outside [0, extent) give zeros (the ONNX converter adds the wrap of negative indices).
class GatherKernel : public OpKernel {
public:
    GatherKernel(std::optional<int> axis, bool axisFromInput) : mAxis(axis), mAxisFromInput(axisFromInput) {}
    std::vector<int> shapeInputs() const override { return mAxisFromInput ? std::vector<int>{2} : std::vector<int>{}; }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto params = inputs[0]->shape();
        auto indices = inputs[1]->shape();
        auto axis = axisFor(inputs);
        if (!axis || inputs[1]->getType() != halide_type_of<int32_t>()) return COMPUTE_SIZE_ERROR;
        // The indices' shape takes the place of the gathered axis: [5, 7] gathered along axis 1
        // with indices of [2, 3] gives [5, 2, 3]. Scalar indices remove the axis.
        std::vector<int> dims(params.begin(), params.begin() + *axis);
        dims.insert(dims.end(), indices.begin(), indices.end());
        dims.insert(dims.end(), params.begin() + *axis + 1, params.end());
        return setOutput(outputs[0], dims, inputs[0]->getType(), TensorUtils::originLayout(inputs[0]));
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        auto axis = axisFor(inputs);
        if (!axis) return INVALID_VALUE;
        auto s = splitAt(inputs[0]->shape(), *axis);
        const size_t n = TensorUtils::elementCount(inputs[1]);
        // The bytes behind one index: the axes after the gathered one are contiguous in row-major
        // order, so they move as a single block.
        const size_t block = s.inside * inputs[0]->getType().bytes();
        auto indices = inputs[1]->host<int32_t>();
        auto src = inputs[0]->host<uint8_t>();
        auto dst = outputs[0]->host<uint8_t>();
        for (int64_t o = 0; o < s.outside; ++o) {
            // The destination advances by a block for found and missing indices alike, which keeps
            // later slices in their place after an index out of range. The whole index list is
            // replayed for each step of the outer axes.
            for (size_t i = 0; i < n; ++i, dst += block) {
                int64_t index = indices[i];
                if (index >= 0 && index < s.axis) std::memcpy(dst, src + (o * s.axis + index) * block, block);
                else std::memset(dst, 0, block);
            }
        }
        return NO_ERROR;
    }

private:
    std::optional<int> axisFor(const TensorList& inputs) const {
        const int rank = inputs[0]->dimensions();
        int axis = 0;
        // The parameter takes precedence over the input, and with neither the axis is 0.
        if (mAxis) {
            axis = *mAxis;
        } else if (mAxisFromInput) {
            auto values = intValues(inputs[2]);
            if (!values || values->empty()) return std::nullopt;
            axis = (*values)[0];
        }
        // A scalar input is refused here too, since with rank 0 the first test already holds for
        // axis 0.
        if (axis <= -rank || axis >= rank) return std::nullopt;
        return axis < 0 ? axis + rank : axis;
    }

    std::optional<int> mAxis;
    bool mAxisFromInput;
};

// ---- Range, Fill, ZerosLike ----

// [start, limit) in steps of delta, for int32 or float scalars; the length is computed
// in float and the values accumulate, as in MNN.
class RangeKernel : public OpKernel {
public:
    // The length depends on the values of start, limit and delta, so all three are needed to infer
    // the shape.
    std::vector<int> shapeInputs() const override { return {0, 1, 2}; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto type = inputs[0]->getType();
        // lengthOf reads the first element of each input, so missing data or an empty tensor has
        // to be caught before it is called.
        for (auto t : inputs)
            if (t->getType() != type || !t->host<void>() || TensorUtils::elementCount(t) < 1) return COMPUTE_SIZE_ERROR;
        std::optional<int> length;
        if (type == halide_type_of<float>()) length = lengthOf<float>(inputs);
        else if (type == halide_type_of<int32_t>()) length = lengthOf<int32_t>(inputs);
        if (!length) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], {*length}, type, TensorUtils::originLayout(inputs[0]));
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        // The other case can be taken as int32 because inferShape refuses further types.
        if (inputs[0]->getType() == halide_type_of<float>()) fill<float>(inputs, outputs[0]);
        else fill<int32_t>(inputs, outputs[0]);
        return NO_ERROR;
    }

private:
    template <typename T>
    static std::optional<int> lengthOf(const TensorList& inputs) {
        const float start = static_cast<float>(inputs[0]->host<T>()[0]);
        const float limit = static_cast<float>(inputs[1]->host<T>()[0]);
        const float delta = static_cast<float>(inputs[2]->host<T>()[0]);
        if (delta == 0) return std::nullopt;
        // A limit on the wrong side of the start gives an empty range, not an error.
        if (delta > 0 ? limit < start : limit > start) return 0;
        // Rounded up, since a last partial step still has its starting value inside the range: 0
        // to 5 by 2 is 2.5 steps and gives the three values 0, 2 and 4.
        float length = std::ceil(std::fabs((limit - start) / delta));
        // The bound is 2^31, the first value that no longer fits an int; converting it or more
        // would be undefined.
        if (!(length < 2147483648.0f)) return std::nullopt;  // also refuses NaN
        return static_cast<int>(length);
    }
    template <typename T>
    static void fill(const TensorList& inputs, Tensor* output) {
        T value = inputs[0]->host<T>()[0];
        const T delta = inputs[2]->host<T>()[0];
        auto out = output->host<T>();
        // Values are built by repeated addition, so float rounding accumulates along the output;
        // computing start + i * delta would give slightly different results.
        for (int i = 0; i < output->length(0); ++i, value += delta) out[i] = value;
    }
};

// A tensor of the shape in input 0, filled with the first element of input 1 (and taking
// input 1's type and layout).
class FillKernel : public OpKernel {
public:
    std::vector<int> shapeInputs() const override { return {0}; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto dims = intValues(inputs[0]);
        // The test on input 1 looks at its element count and not its data, which is why
        // shapeInputs lists input 0 alone. run copies that first element and needs it to exist.
        if (!dims || inputs[0]->dimensions() != 1 || TensorUtils::elementCount(inputs[1]) < 1) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], *dims, inputs[1]->getType(), TensorUtils::originLayout(inputs[1]));
    }
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        const size_t bytes = inputs[1]->getType().bytes();
        auto out = outputs[0]->host<uint8_t>();
        const size_t count = TensorUtils::elementCount(outputs[0]);
        // Copies by element width, so one loop serves any type.
        for (size_t i = 0; i < count; ++i) std::memcpy(out + i * bytes, inputs[1]->host<void>(), bytes);
        return NO_ERROR;
    }
};

// Zeros shaped, typed and laid out as input 0, whose contents it never reads.
class ZerosLikeKernel : public OpKernel {
public:
    // Since the contents are not read, a packed input need not be unpacked first, and the output
    // takes over its layout.
    InputLayout inputLayout(const TensorList&) const override { return InputLayout::AsIs; }
    bool needsInputValues() const override { return false; }
    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        return setOutputLike(outputs[0], inputs[0]);
    }
    ErrorCode run(const TensorList&, const TensorList& outputs, Workspace&) const override {
        zeroFill(outputs[0]);
        return NO_ERROR;
    }
};

int axisParam(const fb::Op& op) {
    auto axis = op.main_as_Axis();
    // A missing Axis parameter means axis 0.
    return axis ? axis->axis() : 0;
}

}  // namespace

std::unique_ptr<OpKernel> makeConcat(const fb::Op& op, std::string& error) {
    // Like the other factories here, this returns null when the op does not have the expected
    // inputs, outputs or parameters, with `error` passed along to receive the reason. Axes and
    // shapes are left to inferShape, as they are unknown at this point.
    if (!hasArity(op, 1, INT32_MAX, 1, error)) return nullptr;
    return std::make_unique<ConcatKernel>(axisParam(op));
}

std::unique_ptr<OpKernel> makeStridedSlice(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 3, 5, 1, error) || !paramAs<fb::StridedSliceParam>(op, error)) return nullptr;
    // The input count is stored because shapeInputs has no access to the inputs, yet must tell
    // reading from writing. The kernel keeps the parameter pointer, so the op's buffer must stay
    // alive.
    return std::make_unique<StridedSliceKernel>(op.main_as_StridedSliceParam(), static_cast<int>(inputCount(op)));
}

std::unique_ptr<OpKernel> makeSliceTf(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 3, 3, 1, error)) return nullptr;
    return std::make_unique<SliceTfKernel>();
}

std::unique_ptr<OpKernel> makeSlice(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 2, -1, error) || !paramAs<fb::Slice>(op, error)) return nullptr;
    auto param = op.main_as_Slice();
    std::vector<int> points;
    // Absent points stay an empty list, which leads to an even split over the outputs unless input
    // 1 supplies the points or the source is Caffe.
    if (param->slicePoints()) points.assign(param->slicePoints()->begin(), param->slicePoints()->end());
    // Caffe's points always come from the parameters.
    bool fromInput = inputCount(op) == 2 && param->sourceType() != fb::NetSource_CAFFE;
    // The points are copied into the kernel, so unlike StridedSlice it does not refer back to the
    // op.
    return std::make_unique<SliceKernel>(param->axis(), std::move(points), param->sourceType(), fromInput);
}

std::unique_ptr<OpKernel> makePack(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, INT32_MAX, 1, error) || !paramAs<fb::PackParam>(op, error)) return nullptr;
    return std::make_unique<PackKernel>(op.main_as_PackParam()->axis());
}

std::unique_ptr<OpKernel> makeUnpack(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, -1, error) || !paramAs<fb::Axis>(op, error)) return nullptr;
    return std::make_unique<UnpackKernel>(op.main_as_Axis()->axis());
}

std::unique_ptr<OpKernel> makePermute(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error) || !paramAs<fb::Permute>(op, error)) return nullptr;
    auto dims = op.main_as_Permute()->dims();
    std::optional<std::vector<int>> order;
    // Left unset when the parameters carry no order, which tells PermuteKernel to reverse the
    // axes.
    if (dims) order.emplace(dims->begin(), dims->end());
    return std::make_unique<PermuteKernel>(std::move(order));
}

std::unique_ptr<OpKernel> makeTranspose(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 2, 2, 1, error)) return nullptr;
    return std::make_unique<TransposeKernel>();
}

std::unique_ptr<OpKernel> makeTile(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 2, 2, 1, error)) return nullptr;
    return std::make_unique<TileKernel>();
}

std::unique_ptr<OpKernel> makeBroadcastTo(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 2, 2, 1, error)) return nullptr;
    // An Axis parameter with a non-zero axis asks for TensorFlow Select's leading-axis
    // broadcast, which MNN keeps for its own graph rewrites.
    if (op.main_as_Axis() && op.main_as_Axis()->axis() != 0) {
        error = "leading-axis broadcast is not supported";
        return nullptr;
    }
    return std::make_unique<BroadcastToKernel>();
}

std::unique_ptr<OpKernel> makeGatherV2(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 2, 3, 1, error)) return nullptr;
    std::optional<int> axis;
    if (op.main_as_Axis()) axis = op.main_as_Axis()->axis();
    // An Axis parameter makes a third input irrelevant; its value is then neither requested for
    // shape inference nor read.
    return std::make_unique<GatherKernel>(axis, !axis && inputCount(op) == 3);
}

// Gather shares GatherV2's rules; like MNN, it ignores the axis in its Gather parameters.
std::unique_ptr<OpKernel> makeGather(const fb::Op& op, std::string& error) { return makeGatherV2(op, error); }

std::unique_ptr<OpKernel> makeRange(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 3, 3, 1, error)) return nullptr;
    return std::make_unique<RangeKernel>();
}

std::unique_ptr<OpKernel> makeFill(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 2, 2, 1, error)) return nullptr;
    return std::make_unique<FillKernel>();
}

std::unique_ptr<OpKernel> makeZerosLike(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    return std::make_unique<ZerosLikeKernel>();
}

}  // namespace MNN
