// Helpers shared by the ops that move elements without computing on them (slices,
// concatenations, transposes, gathers, reshapes) and by the ops that read shape values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ops/op.hpp"

namespace MNN {

// Element strides of a row-major tensor with these extents.
std::vector<int64_t> rowMajorStrides(const std::vector<int>& dims);

// One side of a strided copy: where element (i0, i1, ...) of the copied block lives,
// as offset + sum(ik * strides[k]) elements from the start of `count` elements.
struct StridedSide {
    int64_t offset = 0;
    std::vector<int64_t> strides;
    size_t count = 0;
};

// Copies a block of `extents` elements of `elementBytes` each. Strides may be negative
// or zero (a repeated source). Returns false, copying nothing, when any access would
// fall outside either side's `count` elements.
bool copyStrided(const void* src, const StridedSide& from, void* dst, const StridedSide& to,
                 const std::vector<int64_t>& extents, size_t elementBytes);

// The int32 contents of a small tensor whose values drive a shape (a target shape, a
// slice's begins, an axis list). Empty when the tensor is not int32 or has no memory.
std::optional<std::vector<int>> intValues(const Tensor* t);

// The extents a checked 64-bit computation produced, as tensor extents; empty when one is
// negative or does not fit an int.
std::optional<std::vector<int>> toExtents(const std::vector<int64_t>& dims);

}  // namespace MNN
