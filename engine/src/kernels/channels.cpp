/*
 * Copies channels between NC4HW4 images and pads planes, with channel c in lane c % 4 of quad c /
 * 4. Extracting clears its whole destination first. Inserting writes only the lanes it fills, so
 * channel ranges can go into one image in turn.
 */
#include "kernels/channels.hpp"

#include <algorithm>
#include <cstring>

namespace MNN {
namespace kernels {

void extractChannels(const float* src, int from, int count, size_t plane, float* dst) {
    const int quads = (count + 3) / 4;
    std::memset(dst, 0, size_t(quads) * plane * 4 * sizeof(float));
    for (int c = 0; c < count; ++c) {
        // With from = 6 and c = 3, channel 9 is read from quad 2, lane 1 and lands in quad 0, lane
        // 3.
        const float* s = src + size_t((from + c) / 4) * plane * 4 + (from + c) % 4;
        float* d = dst + size_t(c / 4) * plane * 4 + c % 4;
        for (size_t p = 0; p < plane; ++p) d[p * 4] = s[p * 4];
    }
}

void insertChannels(const float* src, int count, size_t plane, float* dst, int to) {
    for (int c = 0; c < count; ++c) {
        const float* s = src + size_t(c / 4) * plane * 4 + c % 4;
        float* d = dst + size_t((to + c) / 4) * plane * 4 + (to + c) % 4;
        for (size_t p = 0; p < plane; ++p) d[p * 4] = s[p * 4];
    }
}

void padPlanes(const float* in, int quads, int inH, int inW, int padTop, int padLeft, int rows, int cols,
               float* out) {
    const size_t inPlane = size_t(inH) * inW * 4;
    for (int q = 0; q < quads; ++q) {
        const float* src = in + q * inPlane;
        for (int py = 0; py < rows; ++py, out += size_t(cols) * 4) {
            const int iy = py - padTop;
            // Columns [lo, hi) hold input pixels lo - padLeft ...
            int lo = std::max(0, padLeft), hi = std::min(cols, padLeft + inW);
            // Rows outside the input become all zeros, as do rows the pad leaves without overlap:
            // padLeft = 5 with cols = 3 gives lo = 5, and clearing lo pixels would overrun the
            // row.
            if (iy < 0 || iy >= inH || hi < lo) lo = hi = 0;
            std::memset(out, 0, size_t(lo) * 16);
            if (hi > lo) std::memcpy(out + size_t(lo) * 4, src + (size_t(iy) * inW + (lo - padLeft)) * 4, size_t(hi - lo) * 16);
            std::memset(out + size_t(hi) * 4, 0, size_t(cols - hi) * 16);
        }
    }
}

void zeroPaddingLanes(float* image, int channels, size_t plane) {
    // With only full quads, last would point past the image.
    if (channels % 4 == 0) return;
    float* last = image + size_t(channels / 4) * plane * 4;
    for (size_t p = 0; p < plane; ++p)
        for (int l = channels % 4; l < 4; ++l) last[p * 4 + l] = 0.f;
}

}  // namespace kernels
}  // namespace MNN
