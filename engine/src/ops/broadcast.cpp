// Broadcast shapes, in-place views and NCHW staging for the broadcasting ops.
#include "ops/broadcast.hpp"

namespace MNN {
namespace broadcast {

// Finds the output extents of ops that broadcast their inputs and runs such ops, reading the
// inputs where they lie or through NCHW copies in scratch. outputDims starts from the input that
// widest picks, and viewOf gives the extents that a plan walks. scratchBytes and run rely on the
// same needsStaging, staged and plainBytes, so the size asked for covers the copies run makes. The
// input list must not be empty, since widest reads its first entry.
const Tensor* widest(const TensorList& inputs) {
    const Tensor* widest = inputs[0];
    for (auto t : inputs)
        if (t->dimensions() > widest->dimensions()) widest = t;
    return widest;
}

std::optional<std::vector<int>> outputDims(const TensorList& inputs) {
    auto base = widest(inputs);
    auto dims = base->shape();
    for (auto t : inputs) {
        if (t == base) continue;
        // Cannot wrap below zero, as base has the most dimensions. A rank 2 input against a rank 4
        // base starts at dimension 2.
        size_t offset = dims.size() - t->dimensions();
        for (int i = 0; i < t->dimensions(); ++i) {
            int extent = t->length(i), &out = dims[offset + i];
            if (extent == out) continue;
            // Past this check one of the two extents is 1, so their product is the other: 1 and 5
            // give 5.
            if (extent != 1 && out != 1) return std::nullopt;
            out *= extent;  // the other extent, or 0 against 1
        }
    }
    return dims;
}

namespace {
// NC4HW4 with fewer than two dimensions is laid out like NCHW.
bool isPacked(const Tensor* t) { return TensorUtils::layout(t) == Layout::NC4HW4 && t->dimensions() >= 2; }
}  // namespace

bool readableInPlace(const Tensor* input, const Tensor* output) {
    if (TensorUtils::elementCount(input) == 1) return true;
    bool inPacked = isPacked(input), outPacked = isPacked(output);
    if (!inPacked && !outPacked) return true;
    return inPacked && outPacked && input->dimensions() == output->dimensions() && input->dimensions() >= 2 &&
           input->length(1) == output->length(1);
}

Extents viewOf(const Tensor* t, const Tensor* output) {
    bool packed = isPacked(output);
    Extents e;
    e.rank = output->dimensions() + (packed ? 1 : 0);
    std::fill(e.d, e.d + e.rank, size_t(1));
    if (TensorUtils::elementCount(t) == 1) return e;
    // A packed view keeps its last slot for the four lanes, so the tensor's own dimensions end one
    // slot earlier.
    int offset = e.rank - t->dimensions() - (packed ? 1 : 0);
    for (int i = 0; i < t->dimensions(); ++i) e.d[offset + i] = t->length(i);
    if (packed) {
        // Packed [2, 6, 5, 5] becomes [2, 2, 5, 5, 4]: six channels take two quads, the second one
        // partly filled.
        e.d[1] = (e.d[1] + 3) / 4;
        e.d[e.rank - 1] = 4;
    }
    return e;
}

namespace {
size_t aligned(size_t bytes) { return (bytes + 63) / 64 * 64; }

size_t plainBytes(const Tensor* t) { return TensorUtils::elementCount(t) * t->getType().bytes(); }

bool needsStaging(const TensorList& inputs, const Tensor* output) {
    return std::any_of(inputs.begin(), inputs.end(), [&](const Tensor* t) { return !readableInPlace(t, output); });
}

// Inputs staged to NCHW: the NC4HW4 ones with more than one element.
bool staged(const Tensor* input) { return isPacked(input) && TensorUtils::elementCount(input) != 1; }
}  // namespace

size_t BroadcastKernel::scratchBytes(const TensorList& inputs, const TensorList& outputs) const {
    if (!needsStaging(inputs, outputs[0])) return 0;
    // A plain output is written directly and needs no copy, even when inputs are staged.
    size_t bytes = isPacked(outputs[0]) ? aligned(plainBytes(outputs[0])) : 0;
    for (auto t : inputs)
        if (staged(t)) bytes += aligned(plainBytes(t));
    return bytes;
}

ErrorCode BroadcastKernel::run(const TensorList& inputs, const TensorList& outputs, Workspace& ws) const {
    Tensor* output = outputs[0];
    if (!needsStaging(inputs, output)) {
        compute(inputs, output);
        return NO_ERROR;
    }
    if (ws.scratchBytes < scratchBytes(inputs, outputs)) return OUT_OF_MEMORY;
    auto cursor = static_cast<uint8_t*>(ws.scratch);
    // Owns the tensor headers until compute and the last conversion are done; their elements live
    // in scratch.
    std::vector<std::unique_ptr<Tensor>> copies;
    auto plainCopyOf = [&](const Tensor* t) {
        copies.push_back(std::make_unique<Tensor>(t->dimensions(), Tensor::CAFFE));
        auto copy = copies.back().get();
        TensorUtils::setShape(copy, t->shape(), t->getType(), Layout::NCHW);
        TensorUtils::setHost(copy, cursor);
        cursor += aligned(plainBytes(t));
        return copy;
    };
    TensorList plainInputs = inputs;
    for (auto& t : plainInputs) {
        if (!staged(t)) continue;
        auto copy = plainCopyOf(t);
        convertLayout(t, copy);
        t = copy;
    }
    if (!isPacked(output)) {
        compute(plainInputs, output);
        return NO_ERROR;
    }
    // Takes the scratch after the input copies, the last share counted by scratchBytes.
    auto plainOutput = plainCopyOf(output);
    compute(plainInputs, plainOutput);
    convertLayout(plainOutput, output);
    return NO_ERROR;
}

}  // namespace broadcast
}  // namespace MNN
