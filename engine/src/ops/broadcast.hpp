// Numpy broadcasting for ops with several inputs (BinaryOp, Select): output extents, and a
// loop nest that reads every input in place, NC4HW4 included when the channels line up.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "ops/op.hpp"

namespace MNN {
namespace broadcast {

// NC4HW4 tensors are walked as [N, C/4, H, W, 4], one dimension more than they have.
constexpr int kMaxViewDims = kMaxDims + 1;

// MNN's rule: the extents of the input with the most dimensions (the first such), then each
// other input, right-aligned, must match or be 1. nullopt when they cannot broadcast.
std::optional<std::vector<int>> outputDims(const TensorList& inputs);

// The input whose layout the output takes: the first with the most dimensions.
const Tensor* widest(const TensorList& inputs);

// A loop nest over the output: unit dimensions dropped and dimensions that every input
// reads contiguously merged. The last dimension is the row a kernel call covers; strides
// are in elements, 0 where an input is broadcast.
template <int N>
struct Plan {
    int rank = 0;
    size_t dims[kMaxViewDims];
    size_t strides[N][kMaxViewDims];

    size_t rowLength() const { return dims[rank - 1]; }
    size_t rowStride(int input) const { return strides[input][rank - 1]; }

    // Calls row(outOffset, inOffsets) for each row, outOffset and inOffsets[] in elements.
    template <typename Row>
    void forEachRow(Row&& row) const {
        size_t rows = 1;
        for (int d = 0; d + 1 < rank; ++d) rows *= dims[d];
        size_t index[kMaxViewDims] = {}, offsets[N] = {};
        size_t length = rowLength();
        for (size_t r = 0; r < rows; ++r) {
            row(r * length, static_cast<const size_t*>(offsets));
            for (int d = rank - 2; d >= 0; --d) {
                if (++index[d] < dims[d]) {
                    for (int k = 0; k < N; ++k) offsets[k] += strides[k][d];
                    break;
                }
                index[d] = 0;
                for (int k = 0; k < N; ++k) offsets[k] -= strides[k][d] * (dims[d] - 1);
            }
        }
    }
};

// Whether `input` can be read in place for `output`: a single element always; otherwise
// both plain (NCHW and NHWC alike: MNN broadcasts their extents as they are), or both
// NC4HW4 of the same rank with the same channel count.
bool readableInPlace(const Tensor* input, const Tensor* output);

// Extents of `t` as a plan walks it for `output`, right-aligned: NC4HW4 as [N, C/4, ..., 4]
// when the output is NC4HW4; a single element as all ones.
struct Extents {
    int rank = 0;
    size_t d[kMaxViewDims];
};
Extents viewOf(const Tensor* t, const Tensor* output);

template <int N>
Plan<N> planFor(const Tensor* const (&inputs)[N], const Tensor* output) {
    Extents out = viewOf(output, output), in[N];
    size_t contiguous[N][kMaxViewDims];
    for (int k = 0; k < N; ++k) {
        in[k] = viewOf(inputs[k], output);
        size_t stride = 1;
        for (int i = out.rank - 1; i >= 0; --i) {
            contiguous[k][i] = in[k].d[i] == 1 ? 0 : stride;
            stride *= in[k].d[i];
        }
    }
    Plan<N> plan;
    for (int i = 0; i < out.rank; ++i) {
        if (out.d[i] == 1) continue;
        int last = plan.rank - 1;
        bool merges = last >= 0;
        for (int k = 0; k < N && merges; ++k) merges = plan.strides[k][last] == contiguous[k][i] * out.d[i];
        if (merges) {
            plan.dims[last] *= out.d[i];
            for (int k = 0; k < N; ++k) plan.strides[k][last] = contiguous[k][i];
            continue;
        }
        plan.dims[plan.rank] = out.d[i];
        for (int k = 0; k < N; ++k) plan.strides[k][plan.rank] = contiguous[k][i];
        ++plan.rank;
    }
    if (plan.rank == 0) {
        plan.rank = 1;
        plan.dims[0] = 1;
        for (int k = 0; k < N; ++k) plan.strides[k][0] = 0;
    }
    return plan;
}

// An op over broadcast inputs that reads them as the session holds them, staging NC4HW4
// inputs (and output) through NCHW scratch only when they cannot be read in place.
class BroadcastKernel : public OpKernel {
public:
    InputLayout inputLayout(const TensorList&) const override { return InputLayout::AsIs; }
    size_t scratchBytes(const TensorList& inputs, const TensorList& outputs) const override;
    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace& ws) const override;

protected:
    // Computes `output` from inputs that are all readableInPlace for it.
    virtual void compute(const TensorList& inputs, Tensor* output) const = 0;
};

}  // namespace broadcast
}  // namespace MNN
