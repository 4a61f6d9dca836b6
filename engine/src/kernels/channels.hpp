// Moving channel ranges between NC4HW4 images whose quads do not line up (grouped convolutions),
// and padding planes with zeros.
#pragma once

#include <cstddef>

namespace MNN {
namespace kernels {

// Channels [from, from + count) of src into dst, an image of `count` channels whose padding
// lanes become zero. Both images have `plane` pixels per channel.
void extractChannels(const float* src, int from, int count, size_t plane, float* dst);

// The `count` channels of src into channels [to, to + count) of dst.
void insertChannels(const float* src, int count, size_t plane, float* dst, int to);

// Copies `quads` planes of [inH][inW][4] into planes of [rows][cols][4], input pixel (0, 0)
// landing at (padTop, padLeft) (negative: the copy starts inside the input); zeros elsewhere.
void padPlanes(const float* in, int quads, int inH, int inW, int padTop, int padLeft, int rows, int cols,
               float* out);

// Zeroes the lanes past `channels` in the last quad of an image.
void zeroPaddingLanes(float* image, int channels, size_t plane);

}  // namespace kernels
}  // namespace MNN
