// Strided element copies and shape-value access for the data-movement ops.
#include "ops/data_movement.hpp"

#include <climits>
#include <cstring>

namespace MNN {

// Fills from the last axis backwards, storing the running product before multiplying in the
// current extent, so {2, 3, 4} gives {12, 4, 1}. A zero extent makes the stride of each axis
// before it zero.
std::vector<int64_t> rowMajorStrides(const std::vector<int>& dims) {
    std::vector<int64_t> strides(dims.size());
    int64_t stride = 1;
    for (size_t i = dims.size(); i-- > 0;) {
        strides[i] = stride;
        stride *= dims[i];
    }
    return strides;
}

namespace {
struct Axis {
    int64_t extent, src, dst;
};

// Drops unit axes and merges neighbours that are contiguous on both sides, so the
// innermost loop runs as long as possible.
std::vector<Axis> simplify(const std::vector<int64_t>& extents, const StridedSide& from, const StridedSide& to) {
    std::vector<Axis> axes;
    for (size_t i = 0; i < extents.size(); ++i) {
        // A unit axis is only visited at index 0, so its stride never counts. Dropping it lets the
        // axes around it meet and merge.
        if (extents[i] == 1) continue;
        Axis a{extents[i], from.strides[i], to.strides[i]};
        // The outer axis merges when one step of it equals a full run of this one on both sides.
        // Extents {2, 3} with strides {3, 1} on both sides become one axis of 6; with {4, 1} on
        // either side they stay two.
        if (!axes.empty() && axes.back().src == a.src * a.extent && axes.back().dst == a.dst * a.extent) {
            axes.back() = {axes.back().extent * a.extent, a.src, a.dst};
        } else {
            axes.push_back(a);
        }
    }
    // A block of a single element leaves no axis, and copyStrided needs one to use as its inner
    // row.
    if (axes.empty()) axes.push_back({1, 1, 1});
    return axes;
}

// Finds the lowest and highest element the block can reach, adding each axis's span to the end it
// moves. Offset 5, extent 3 and stride -2 span 1 to 5, which fits a count of 6. Needs extents of
// at least 1.
bool inBounds(const StridedSide& side, const std::vector<int64_t>& extents) {
    int64_t low = side.offset, high = side.offset;
    for (size_t i = 0; i < extents.size(); ++i) {
        int64_t span = (extents[i] - 1) * side.strides[i];
        (span < 0 ? low : high) += span;
    }
    return low >= 0 && high < static_cast<int64_t>(side.count);
}

template <typename T>
void copyRow(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, int64_t n) {
    auto s = reinterpret_cast<const T*>(src);
    auto d = reinterpret_cast<T*>(dst);
    for (int64_t i = 0; i < n; ++i) d[i * dstStride] = s[i * srcStride];
}

void copyRowBytes(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, int64_t n, size_t bytes) {
    if (srcStride == 1 && dstStride == 1) {
        std::memcpy(dst, src, n * bytes);
        return;
    }
    switch (bytes) {
        case 1: copyRow<uint8_t>(src, srcStride, dst, dstStride, n); break;
        case 2: copyRow<uint16_t>(src, srcStride, dst, dstStride, n); break;
        case 4: copyRow<uint32_t>(src, srcStride, dst, dstStride, n); break;
        case 8: copyRow<uint64_t>(src, srcStride, dst, dstStride, n); break;
        default:
            for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * dstStride * bytes, src + i * srcStride * bytes, bytes);
    }
}
}  // namespace

bool copyStrided(const void* src, const StridedSide& from, void* dst, const StridedSide& to,
                 const std::vector<int64_t>& extents, size_t elementBytes) {
    // An empty block succeeds without touching memory. This runs before inBounds, whose spans
    // would be wrong for an extent of 0.
    for (auto e : extents)
        if (e <= 0) return e == 0;
    if (!inBounds(from, extents) || !inBounds(to, extents)) return false;
    auto axes = simplify(extents, from, to);
    auto srcBase = static_cast<const uint8_t*>(src) + from.offset * static_cast<int64_t>(elementBytes);
    auto dstBase = static_cast<uint8_t*>(dst) + to.offset * static_cast<int64_t>(elementBytes);
    const Axis inner = axes.back();
    const size_t outerAxes = axes.size() - 1;
    std::vector<int64_t> index(outerAxes, 0);
    int64_t srcAt = 0, dstAt = 0;
    while (true) {
        copyRowBytes(srcBase + srcAt * static_cast<int64_t>(elementBytes), inner.src,
                     dstBase + dstAt * static_cast<int64_t>(elementBytes), inner.dst, inner.extent, elementBytes);
        size_t k = outerAxes;
        // Advances the outer axes like an odometer, last one fastest. An axis that reaches its
        // extent has moved extent steps, so that whole distance is taken back before the carry
        // goes to the axis before it.
        while (k > 0) {
            --k;
            srcAt += axes[k].src;
            dstAt += axes[k].dst;
            if (++index[k] < axes[k].extent) break;
            srcAt -= axes[k].src * axes[k].extent;
            dstAt -= axes[k].dst * axes[k].extent;
            index[k] = 0;
            // A carry out of the first axis means that all rows are copied.
            if (k == 0) return true;
        }
        if (outerAxes == 0) return true;
    }
}

std::optional<std::vector<int>> intValues(const Tensor* t) {
    if (t->getType() != halide_type_of<int32_t>() || !t->host<void>()) return std::nullopt;
    // Packed channels are interleaved in groups of four, so a flat read would not give the values
    // in logical order.
    if (TensorUtils::layout(t) == Layout::NC4HW4 && t->dimensions() > 1) return std::nullopt;
    if (!TensorUtils::byteSize(t)) return std::nullopt;
    auto data = t->host<int32_t>();
    return std::vector<int>(data, data + TensorUtils::elementCount(t));
}

// One extent out of range rejects the whole list; zero is kept as a valid extent.
std::optional<std::vector<int>> toExtents(const std::vector<int64_t>& dims) {
    std::vector<int> out;
    for (auto d : dims) {
        if (d < 0 || d > INT_MAX) return std::nullopt;
        out.push_back(static_cast<int>(d));
    }
    return out;
}

}  // namespace MNN
