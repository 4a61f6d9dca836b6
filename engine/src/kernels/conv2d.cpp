#include "kernels/conv2d.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/checked.hpp"
#include "kernels/channels.hpp"

namespace MNN {
namespace kernels {

namespace {
// Rows of the packed A block are sized so the block stays in the core's L2 cache.
constexpr size_t kBlockBytes = 192 * 1024;
constexpr int kRowGranule = 48;  // a multiple of every micro-kernel's row count

// Output rows narrower than this take im2col: row-by-row products would stream B once per row.
constexpr int kMinWindowRow = 16;

enum class Method {
    Direct,   // 1x1, stride 1, unpadded: the input plane is A
    Windows,  // stride 1 or 2 along x: A read in place, one output row at a time, from a padded copy
    Im2col,   // anything else: blocks of im2col rows packed into scratch
};

Method methodFor(const ConvShape& s) {
    if (s.kH == 1 && s.kW == 1 && s.strideX == 1 && s.strideY == 1 && s.padTop == 0 && s.padLeft == 0 &&
        s.outH == s.inH && s.outW == s.inW)
        return Method::Direct;
    if ((s.strideX == 1 || s.strideX == 2) && s.outW >= kMinWindowRow) return Method::Windows;
    return Method::Im2col;
}

size_t roundUp16(size_t n) { return (n + 15) / 16 * 16; }

// The plane the windows are read from: the input itself when no window leaves it, else a
// copy padded with zeros to exactly the pixels the windows cover.
// In 64 bits: the windows of huge dilations or pads may reach far beyond int, which makes a
// copy too large to allocate.
struct WindowSource {
    int64_t rows, cols;
    bool copied;
};
WindowSource windowSource(const ConvShape& s) {
    WindowSource w;
    w.rows = int64_t(s.outH - 1) * s.strideY + int64_t(s.kH - 1) * s.dilateY + 1;
    w.cols = int64_t(s.outW - 1) * s.strideX + int64_t(s.kW - 1) * s.dilateX + 1;
    w.copied = !(s.padTop == 0 && s.padLeft == 0 && w.rows <= s.inH && w.cols <= s.inW);
    if (!w.copied) {
        w.rows = s.inH;
        w.cols = s.inW;
    }
    return w;
}
// Scratch of the windows path: the taps' offsets (as ptrdiff_t), then the padded copy.
size_t tapOffsetFloats(const ConvShape& s) { return roundUp16(size_t(s.taps()) * sizeof(ptrdiff_t) / sizeof(float)); }

void convWindows(SimdLevel level, const ConvShape& s, GemmArgs g, const float* in, float* out, float* scratch) {
    const WindowSource w = windowSource(s);
    auto offsets = reinterpret_cast<ptrdiff_t*>(scratch);
    for (int ky = 0; ky < s.kH; ++ky)
        for (int kx = 0; kx < s.kW; ++kx)
            offsets[ky * s.kW + kx] = (ptrdiff_t(ky) * s.dilateY * w.cols + ptrdiff_t(kx) * s.dilateX) * 4;
    const float* src = in;
    if (w.copied) {
        float* copy = scratch + tapOffsetFloats(s);
        padPlanes(in, s.inQuads(), s.inH, s.inW, s.padTop, s.padLeft, int(w.rows), int(w.cols), copy);  // fit: allocated
        src = copy;
    }
    g.aQuadStride = size_t(w.rows) * w.cols * 4;
    g.aStep = 4 * s.strideX;
    g.taps = s.taps();
    g.tapOffsets = offsets;
    g.kQuads = s.inQuads();
    g.m = s.outW;
    for (int oy = 0; oy < s.outH; ++oy) {
        g.a = src + size_t(oy) * s.strideY * w.cols * 4;
        g.c = out + size_t(oy) * s.outW * 4;
        gemm(level, g);
    }
}

int blockRows(const ConvShape& s, int kQuads) {
    size_t rows = kBlockBytes / (size_t(kQuads) * 16);
    rows = std::max<size_t>(kRowGranule, rows / kRowGranule * kRowGranule);
    return int(std::min<size_t>(rows, s.outPlane()));
}

// Packs im2col rows [p0, p0 + rows) of the output plane into a, laid out [kq][rows][4].
void packRows(const ConvShape& s, const float* in, int p0, int rows, float* a) {
    const int inQuads = s.inQuads();
    const size_t inPlane4 = s.inPlane() * 4, aStride = size_t(rows) * 4;
    for (int ky = 0; ky < s.kH; ++ky) {
        for (int kx = 0; kx < s.kW; ++kx) {
            float* tapBase = a + size_t(ky * s.kW + kx) * inQuads * aStride;
            for (int p = p0; p < p0 + rows;) {
                const int oy = p / s.outW, ox0 = p % s.outW;
                const int run = std::min(s.outW - ox0, p0 + rows - p);
                // In 64 bits: a window's far taps may lie beyond int, outside the input.
                const int64_t iy = int64_t(oy) * s.strideY - s.padTop + int64_t(ky) * s.dilateY;
                const int dst0 = p - p0;
                // Pixels [lo, hi) of the run read inside the input row.
                int lo = ox0, hi = ox0;
                const int64_t shift = s.padLeft - int64_t(kx) * s.dilateX;  // ix = ox * strideX - shift
                if (iy >= 0 && iy < s.inH) {
                    lo = int(std::clamp<int64_t>(ceilDiv(shift, s.strideX), ox0, ox0 + run));
                    hi = int(std::clamp<int64_t>(floorDiv(s.inW - 1 + shift, s.strideX) + 1, lo, ox0 + run));
                }
                for (int q = 0; q < inQuads; ++q) {
                    float* dst = tapBase + q * aStride + size_t(dst0) * 4;
                    std::memset(dst, 0, size_t(lo - ox0) * 16);
                    if (hi > lo) {
                        const float* src = in + q * inPlane4 + (size_t(iy) * s.inW + size_t(int64_t(lo) * s.strideX - shift)) * 4;
                        float* d = dst + size_t(lo - ox0) * 4;
                        if (s.strideX == 1) {
                            std::memcpy(d, src, size_t(hi - lo) * 16);
                        } else {
                            for (int x = lo; x < hi; ++x, d += 4, src += size_t(s.strideX) * 4) std::memcpy(d, src, 16);
                        }
                    }
                    std::memset(dst + size_t(hi - ox0) * 4, 0, size_t(ox0 + run - hi) * 16);
                }
                p += run;
            }
        }
    }
}
}  // namespace

size_t convWeightFloats(SimdLevel level, int inC, int outC, int taps) {
    return size_t(taps) * ((inC + 3) / 4) * 4 * packedColumns(outC, level);
}

void packConvWeights(SimdLevel level, const float* weights, int inC, int outC, int kH, int kW, float* packed) {
    const int taps = kH * kW, inQuads = (inC + 3) / 4;
    const size_t kRows = size_t(taps) * inQuads * 4, panel = gemmPanelWidth(level);
    std::fill(packed, packed + convWeightFloats(level, inC, outC, taps), 0.f);
    for (int o = 0; o < outC; ++o) {
        for (int c = 0; c < inC; ++c) {
            const float* w = weights + (size_t(o) * inC + c) * taps;
            for (int t = 0; t < taps; ++t) {
                const size_t k = (size_t(t) * inQuads + c / 4) * 4 + c % 4;
                packed[packedIndex(k, o, kRows, panel)] = w[t];
            }
        }
    }
}

size_t conv2dScratchFloats(SimdLevel level, const ConvShape& s) {
    if (s.outPlane() == 0) return 0;
    switch (methodFor(s)) {
        case Method::Direct: return 0;
        case Method::Windows: {
            const WindowSource w = windowSource(s);
            if (!w.copied) return tapOffsetFloats(s);
            if (w.rows > INT_MAX || w.cols > INT_MAX) return kUnallocatableFloats;
            const auto copy = checkedMul(size_t(s.inQuads()) * size_t(w.rows), size_t(w.cols) * 4);
            return copy ? tapOffsetFloats(s) + *copy : kUnallocatableFloats;
        }
        case Method::Im2col: {
            const int kQuads = s.taps() * s.inQuads();
            return size_t(blockRows(s, kQuads)) * kQuads * 4;
        }
    }
    return 0;
}

void conv2d(SimdLevel level, const ConvShape& s, const float* packedWeights, const float* bias, Clamp clamp,
            const float* in, float* out, float* scratch) {
    const size_t outPlane = s.outPlane();
    if (outPlane == 0 || s.outC == 0) return;
    GemmArgs g;
    g.b = packedWeights;
    g.bias = bias;
    g.cQuadStride = outPlane * 4;
    g.nQuads = s.outQuads();
    g.clamp = clamp;
    g.quadLanes = s.inC == 3 ? 3 : 4;  // the packed weights' fourth lane is zero
    const Method method = methodFor(s);
    if (method == Method::Windows) return convWindows(level, s, g, in, out, scratch);
    const int kQuads = s.taps() * s.inQuads();
    const int rowsPerBlock = blockRows(s, kQuads);
    for (size_t p0 = 0; p0 < outPlane; p0 += rowsPerBlock) {
        const int rows = int(std::min<size_t>(rowsPerBlock, outPlane - p0));
        if (method == Method::Direct) {
            g.a = in + p0 * 4;
            g.aQuadStride = s.inPlane() * 4;
        } else {
            packRows(s, in, int(p0), rows, scratch);
            g.a = scratch;
            g.aQuadStride = size_t(rows) * 4;
        }
        g.m = rows;
        g.kQuads = kQuads;
        g.c = out + p0 * 4;
        gemm(level, g);
    }
}

}  // namespace kernels
}  // namespace MNN
