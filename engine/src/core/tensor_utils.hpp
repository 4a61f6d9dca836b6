// Engine-side access to a tensor's layout and memory.
#pragma once

#include <MNN/Tensor.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/checked.hpp"

namespace MNN {

// Values equal MNN_DATA_FORMAT's in the model format.
enum class Layout : int8_t { NCHW = 0, NHWC = 1, NC4HW4 = 2 };

constexpr int kMaxDims = 9;

struct AlignedFree {
    void operator()(void* p) const;
};
using AlignedBytes = std::unique_ptr<uint8_t, AlignedFree>;
// 64-byte aligned, zero-filled; null when the allocation fails.
AlignedBytes allocateAligned(size_t bytes);

struct Tensor::InsideDescribe {
    halide_dimension_t dims[kMaxDims];
    Layout layout = Layout::NCHW;
    // For a tensor the session converted an op's input into: the layout of the original.
    Layout origin = Layout::NCHW;
    AlignedBytes owned;          // memory the tensor owns, when it owns any
    const void* session = nullptr;  // the session a session tensor belongs to
};

class TensorUtils {
public:
    static Tensor::InsideDescribe& describe(const Tensor* t) { return *t->mDescribe; }
    static Layout layout(const Tensor* t) { return t->mDescribe->layout; }
    static void setLayout(Tensor* t, Layout layout) { t->mDescribe->layout = layout; }
    // The layout MNN sees for an op's input: an input staged into another layout reports
    // the layout of the tensor it was staged from. Outputs that follow input 0 take this.
    static Layout originLayout(const Tensor* t) { return t->mDescribe->origin; }
    static void setOrigin(Tensor* t, Layout origin) { t->mDescribe->origin = origin; }

    // Sets extents, element type and layout; false (nothing changed) for more than kMaxDims extents.
    static bool setShape(Tensor* t, const std::vector<int>& dims, halide_type_t type, Layout layout);
    static bool sameShape(const Tensor* a, const Tensor* b);
    // Byte size of the tensor's memory (NC4HW4 channels rounded up to 4); nullopt on overflow or a negative extent.
    static std::optional<size_t> byteSize(const Tensor* t);
    static size_t elementCount(const Tensor* t);  // product of extents (no rounding); valid after byteSize succeeded
    // Owns fresh zeroed memory of byteSize(); false when the size is invalid or the allocation fails.
    static bool allocateOwned(Tensor* t);
    static void setHost(Tensor* t, void* host) { t->mBuffer.host = static_cast<uint8_t*>(host); }
};

// Converts between NCHW, NHWC and NC4HW4 for tensors of equal extents and element width.
// Both tensors must have memory for their byteSize().
void convertLayout(const Tensor* src, Tensor* dst);

}  // namespace MNN
