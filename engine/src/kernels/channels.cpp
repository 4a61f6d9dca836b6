#include "kernels/channels.hpp"

#include <cstring>

namespace MNN {
namespace kernels {

void extractChannels(const float* src, int from, int count, size_t plane, float* dst) {
    const int quads = (count + 3) / 4;
    std::memset(dst, 0, size_t(quads) * plane * 4 * sizeof(float));
    for (int c = 0; c < count; ++c) {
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

void zeroPaddingLanes(float* image, int channels, size_t plane) {
    if (channels % 4 == 0) return;
    float* last = image + size_t(channels / 4) * plane * 4;
    for (size_t p = 0; p < plane; ++p)
        for (int l = channels % 4; l < 4; ++l) last[p * 4 + l] = 0.f;
}

}  // namespace kernels
}  // namespace MNN
