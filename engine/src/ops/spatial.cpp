/*
 * Turns a tensor's layout and shape into strides, so that a caller can step through batches,
 * channel groups and pixels without converting the data. channelGroups starts from spatialExtents
 * and derives the strides from the innermost axis outwards; zeroPaddingLanes uses its result to
 * find the last group of each batch. withSpatial goes the other way, from new spatial extents to a
 * full shape.
 */
#include "ops/spatial.hpp"

#include <cstdint>

#include "core/checked.hpp"

namespace MNN {

std::vector<int> spatialExtents(const Tensor* t) {
    auto dims = t->shape();
    bool nhwc = TensorUtils::layout(t) == Layout::NHWC;
    return std::vector<int>(dims.begin() + (nhwc ? 1 : 2), dims.end() - (nhwc ? 1 : 0));
}

std::vector<int> withSpatial(const Tensor* like, const std::vector<int>& spatial) {
    auto dims = like->shape();
    bool nhwc = TensorUtils::layout(like) == Layout::NHWC;
    std::vector<int> out{dims[0]};
    if (!nhwc) out.push_back(dims[1]);
    out.insert(out.end(), spatial.begin(), spatial.end());
    if (nhwc) out.push_back(dims.back());
    return out;
}

namespace {
// An empty tensor may hold huge extents besides its zero, whose products overflow; they
// saturate instead, as nothing is ever read through them. Extents are never negative.
ptrdiff_t times(ptrdiff_t a, ptrdiff_t b) {
    auto product = checkedMul(size_t(a), size_t(b));
    return product && *product <= size_t(PTRDIFF_MAX) ? ptrdiff_t(*product) : PTRDIFF_MAX;
}
}  // namespace

ChannelGroups channelGroups(const Tensor* t) {
    ChannelGroups g;
    auto dims = t->shape();
    auto layout = TensorUtils::layout(t);
    g.batch = dims[0];
    g.channels = layout == Layout::NHWC ? dims.back() : dims[1];
    g.extents = spatialExtents(t);
    ptrdiff_t plane = 1;
    for (int e : g.extents) plane = times(plane, e);
    // Innermost spatial stride: the step between neighbouring pixels of one channel.
    ptrdiff_t pixel = 1;
    // With 6 channels and extents {2, 3} the plane is 6 pixels. NC4HW4 gives 2 groups, groupStride
    // 24, batchStride 48 and strides {12, 4}; NHWC gives 6 groups, groupStride 1, batchStride 36
    // and strides {18, 6}.
    switch (layout) {
        case Layout::NC4HW4:
            g.lanes = 4;
            g.groups = (g.channels + 3) / 4;
            pixel = 4;
            g.groupStride = times(plane, 4);
            g.batchStride = times(g.groupStride, g.groups);
            break;
        case Layout::NHWC:
            g.groups = g.channels;
            pixel = g.channels;
            g.groupStride = 1;
            g.batchStride = times(plane, g.channels);
            break;
        default:
            g.groups = g.channels;
            g.groupStride = plane;
            g.batchStride = times(plane, g.channels);
            break;
    }
    g.strides.resize(g.extents.size());
    for (size_t i = g.extents.size(); i-- > 0;) {
        g.strides[i] = pixel;
        pixel = times(pixel, g.extents[i]);
    }
    return g;
}

void zeroPaddingLanes(const Tensor* t) {
    if (TensorUtils::layout(t) != Layout::NC4HW4) return;
    auto g = channelGroups(t);
    // A full last group has no spare lanes. This also covers zero channels, where groups is 0 and
    // the group index below would be -1. With 6 channels, lanes 2 and 3 of group 1 are cleared.
    if (g.channels % 4 == 0) return;
    ptrdiff_t pixels = g.groupStride / 4;
    for (int n = 0; n < g.batch; ++n) {
        float* last = t->host<float>() + g.offset(n, g.groups - 1);
        for (ptrdiff_t p = 0; p < pixels; ++p)
            for (int l = g.channels % 4; l < 4; ++l) last[p * 4 + l] = 0.0f;
    }
}

}  // namespace MNN
