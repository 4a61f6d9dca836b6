// Addressing of [batch, channels, spatial...] tensors in any of the engine's layouts, for
// the ops that work plane by plane (pooling, resizing). Such ops keep their input's
// layout, as MNN does, so they walk channel groups through strides instead of
// converting: four packed channels at a time in NC4HW4, one channel otherwise.
#pragma once

#include <cstddef>
#include <vector>

#include "core/tensor_utils.hpp"
#include "kernels/lanes.hpp"

namespace MNN {

template <class V>
V splat(float f) {
    return V{} + f;
}

struct ChannelGroups {
    int batch = 0;
    int channels = 0;
    int groups = 0;                  // per batch
    int lanes = 1;                   // channels held contiguously by one group: 4 packed, otherwise 1
    std::vector<int> extents;        // spatial extents, outermost first
    std::vector<ptrdiff_t> strides;  // element strides of the spatial axes
    ptrdiff_t batchStride = 0;
    ptrdiff_t groupStride = 0;

    ptrdiff_t offset(int n, int g) const { return n * batchStride + g * groupStride; }
};

// The channel groups of a tensor of rank >= 3 (channels are dim 1, or the last dim in NHWC).
ChannelGroups channelGroups(const Tensor* t);

// The spatial extents of a tensor of rank >= 3, outermost first.
std::vector<int> spatialExtents(const Tensor* t);

// Extents in `like`'s layout order for its batch and channels with new spatial extents.
std::vector<int> withSpatial(const Tensor* like, const std::vector<int>& spatial);

// Zeroes the lanes past the last channel of a packed float tensor (nothing for other
// layouts), so that packed outputs hold zeros there whatever the input held.
void zeroPaddingLanes(const Tensor* t);

}  // namespace MNN
