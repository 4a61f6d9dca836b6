#include "kernels/depthwise.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/checked.hpp"
#include "kernels/channels.hpp"

namespace MNN {
namespace kernels {

size_t depthwiseWeightFloats(int channels, int taps) { return size_t((channels + 3) / 4) * taps * 4; }

void packDepthwiseWeights(const float* weights, int channels, int taps, float* packed) {
    std::fill(packed, packed + depthwiseWeightFloats(channels, taps), 0.f);
    for (int c = 0; c < channels; ++c)
        for (int t = 0; t < taps; ++t) packed[(size_t(c / 4) * taps + t) * 4 + c % 4] = weights[size_t(c) * taps + t];
}

void depthwiseRowsScalar(const DepthwiseRows& r) {
    for (int j = 0; j < r.rows; ++j) {
        const int iy0 = r.iy0 + j * r.strideY;
        const int kyBegin = int(std::max<int64_t>(0, ceilDiv(-int64_t(iy0), r.dilateY)));
        const int kyEnd = int(std::min<int64_t>(r.kH, floorDiv(int64_t(r.inH) - 1 - iy0, r.dilateY) + 1));
        float* out = r.out + size_t(j) * r.outW * 4;
        for (int ox = 0; ox < r.outW; ++ox) {
            const int ix0 = ox * r.strideX - r.padLeft;
            const int kxBegin = int(std::max<int64_t>(0, ceilDiv(-int64_t(ix0), r.dilateX)));
            const int kxEnd = int(std::min<int64_t>(r.kW, floorDiv(int64_t(r.inW) - 1 - ix0, r.dilateX) + 1));
            float acc[4] = {r.bias[0], r.bias[1], r.bias[2], r.bias[3]};
            for (int ky = kyBegin; ky < kyEnd; ++ky) {
                const float* src = r.in + size_t(iy0 + ky * r.dilateY) * r.inW * 4;
                const float* w = r.weights + size_t(ky) * r.kW * 4;
                for (int kx = kxBegin; kx < kxEnd; ++kx)
                    for (int l = 0; l < 4; ++l) acc[l] += src[(ix0 + kx * r.dilateX) * 4 + l] * w[kx * 4 + l];
            }
            for (int l = 0; l < 4; ++l) out[ox * 4 + l] = std::min(std::max(acc[l], r.clamp.lo), r.clamp.hi);
        }
    }
}

namespace {
// The zero-padded plane a kernel without border masks reads: every window lies inside it,
// with margin to the right for the vectors a group of output pixels loads past its last
// window (a group that would still leave it copies what it reads). In 64 bits: huge strides
// or pads make a plane too large to allocate, never an overflow.
struct PaddedPlane {
    int64_t rows, cols;
};
constexpr int64_t kVectorMargin = 48;  // pixels
PaddedPlane paddedPlane(const ConvShape& s) {
    return {int64_t(s.outH - 1) * s.strideY + int64_t(s.kH - 1) * s.dilateY + 1,
            int64_t(s.outW - 1) * s.strideX + int64_t(s.kW - 1) * s.dilateX + 1 + kVectorMargin};
}
bool masksBorders(const ConvShape& s) {
    return depthwiseMasksBorders(s.kH, s.kW, s.strideX, s.dilateY, s.dilateX);
}
}  // namespace

size_t depthwise2dScratchFloats(const ConvShape& s) {
    if (masksBorders(s)) return size_t(s.inW) * 4;  // a row of zeros
    if (s.outH <= 0 || s.outW <= 0) return 0;
    const PaddedPlane p = paddedPlane(s);
    // A plane whose sides leave int, or whose size overflows, asks for more than any
    // allocation grants, so that the run fails for want of memory.
    if (p.rows > INT_MAX || p.cols > INT_MAX) return kUnallocatableFloats;
    return checkedMul(size_t(p.rows) * size_t(p.cols), 4).value_or(kUnallocatableFloats);
}

void depthwise2d(SimdLevel level, const ConvShape& s, const float* packedWeights, const float* bias, Clamp clamp,
                 const float* in, float* out, float* scratch) {
    const bool padded = !masksBorders(s);
    const PaddedPlane plane = padded ? paddedPlane(s) : PaddedPlane{s.inH, s.inW};  // sides fit int once scratch exists
    if (!padded) std::fill(scratch, scratch + depthwise2dScratchFloats(s), 0.f);
    auto kernel = level == SimdLevel::Avx512 ? depthwiseRowsAvx512
                  : level == SimdLevel::Avx2 ? depthwiseRowsAvx2
                                             : depthwiseRowsScalar;
    const int taps = s.taps();
    for (int q = 0; q < s.outQuads(); ++q) {
        DepthwiseRows r;
        r.in = in + q * s.inPlane() * 4;
        if (padded) {
            padPlanes(r.in, 1, s.inH, s.inW, s.padTop, s.padLeft, int(plane.rows), int(plane.cols), scratch);
            r.in = scratch;
        }
        r.weights = packedWeights + size_t(q) * taps * 4;
        r.bias = bias + q * 4;
        r.inH = int(plane.rows);
        r.inW = int(plane.cols);
        r.kH = s.kH;
        r.kW = s.kW;
        r.outW = s.outW;
        r.strideY = s.strideY;
        r.strideX = s.strideX;
        r.dilateY = s.dilateY;
        r.dilateX = s.dilateX;
        r.padLeft = padded ? 0 : s.padLeft;
        r.zeroRow = padded ? nullptr : scratch;
        r.clamp = clamp;
        // Rows go in pairs, which share the loads of the input rows both read.
        for (int oy = 0; oy < s.outH; oy += 2) {
            r.out = out + (q * s.outPlane() + size_t(oy) * s.outW) * 4;
            r.rows = std::min(2, s.outH - oy);
            r.iy0 = oy * s.strideY - (padded ? 0 : s.padTop);
            kernel(r);
        }
    }
}

void depthwiseDeconv2d(const ConvShape& s, const float* packedWeights, const float* bias, Clamp clamp,
                       const float* in, float* out) {
    const int taps = s.taps();
    const size_t outPlane = s.outPlane();
    for (int q = 0; q < s.outQuads(); ++q) {
        float* dst = out + q * outPlane * 4;
        const float* src = in + q * s.inPlane() * 4;
        const float* w = packedWeights + size_t(q) * taps * 4;
        for (size_t p = 0; p < outPlane; ++p)
            for (int l = 0; l < 4; ++l) dst[p * 4 + l] = bias[q * 4 + l];
        for (int iy = 0; iy < s.inH; ++iy) {
            for (int ix = 0; ix < s.inW; ++ix) {
                const float* x = src + (size_t(iy) * s.inW + ix) * 4;
                for (int ky = 0; ky < s.kH; ++ky) {
                    // In 64 bits, as far taps of huge dilations may lie beyond int.
                    const int64_t oy = int64_t(iy) * s.strideY - s.padTop + int64_t(ky) * s.dilateY;
                    if (oy < 0 || oy >= s.outH) continue;
                    for (int kx = 0; kx < s.kW; ++kx) {
                        const int64_t ox = int64_t(ix) * s.strideX - s.padLeft + int64_t(kx) * s.dilateX;
                        if (ox < 0 || ox >= s.outW) continue;
                        float* y = dst + (size_t(oy) * s.outW + ox) * 4;
                        const float* wt = w + (ky * s.kW + kx) * 4;
                        for (int l = 0; l < 4; ++l) y[l] += x[l] * wt[l];
                    }
                }
            }
        }
        for (size_t i = 0; i < outPlane * 4; ++i) dst[i] = std::min(std::max(dst[i], clamp.lo), clamp.hi);
    }
}

}  // namespace kernels
}  // namespace MNN
