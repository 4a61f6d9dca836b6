// Plain, obviously correct convolutions over NCHW data, against which the fast kernels are checked.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <cstdint>
#include <vector>

namespace MNN::test {

// The caller supplies the output extents and the leading padding, and neither is derived from the
// other fields. Both channel counts must be multiples of group, since the functions below divide
// by it without a check. Tests fill the struct by position, so field order matters.
struct RefConv {
    int batch, inC, inH, inW;
    int outC, outH, outW;
    int kH, kW, strideY, strideX, dilateY, dilateX, padTop, padLeft;
    int group = 1;
    float lo = -INFINITY, hi = INFINITY;
};

// weights [outC][inC / group][kH][kW]
inline std::vector<float> referenceConv(const RefConv& r, const std::vector<float>& in, const std::vector<float>& w,
                                        const std::vector<float>& bias) {
    const int inG = r.inC / r.group, outG = r.outC / r.group;
    std::vector<float> out(size_t(r.batch) * r.outC * r.outH * r.outW);
    for (int n = 0; n < r.batch; ++n)
        for (int o = 0; o < r.outC; ++o)
            for (int oy = 0; oy < r.outH; ++oy)
                for (int ox = 0; ox < r.outW; ++ox) {
                    // Summing in double keeps the reference's own rounding far below the
                    // tolerances the tests apply to float kernels.
                    double sum = bias[o];
                    for (int ci = 0; ci < inG; ++ci)
                        for (int ky = 0; ky < r.kH; ++ky)
                            for (int kx = 0; kx < r.kW; ++kx) {
                                // Signed 64-bit positions let a window start before the image.
                                // With stride 2 and padTop 1, output row 0 and kernel row 0 give
                                // -1, which is skipped below and so counts as zero padding.
                                const int64_t iy = int64_t(oy) * r.strideY - r.padTop + int64_t(ky) * r.dilateY;
                                const int64_t ix = int64_t(ox) * r.strideX - r.padLeft + int64_t(kx) * r.dilateX;
                                if (iy < 0 || iy >= r.inH || ix < 0 || ix >= r.inW) continue;
                                // An output reads just its own group's inputs. With 9 inputs, 6
                                // outputs and 3 groups, inG is 3 and outG is 2, so output 3 is in
                                // group 1 and reads channels 3 to 5.
                                int c = o / outG * inG + ci;
                                sum += double(in[((size_t(n) * r.inC + c) * r.inH + iy) * r.inW + ix]) *
                                       w[((size_t(o) * inG + ci) * r.kH + ky) * r.kW + kx];
                            }
                    // The infinite default bounds leave the sum unchanged. A NaN passes through
                    // both comparisons and reaches the output.
                    out[((size_t(n) * r.outC + o) * r.outH + oy) * r.outW + ox] =
                        std::min<float>(std::max<float>(float(sum), r.lo), r.hi);
                }
    return out;
}

// The transposed convolution; weights [inC][outC / group][kH][kW].
inline std::vector<float> referenceDeconv(const RefConv& r, const std::vector<float>& in,
                                          const std::vector<float>& w, const std::vector<float>& bias) {
    const int inG = r.inC / r.group, outG = r.outC / r.group;
    // Input values are scattered over the output here, so several of them add to one element. Bias
    // and clamping must therefore wait until the accumulation has finished.
    std::vector<double> acc(size_t(r.batch) * r.outC * r.outH * r.outW);
    for (int n = 0; n < r.batch; ++n)
        for (int c = 0; c < r.inC; ++c)
            for (int iy = 0; iy < r.inH; ++iy)
                for (int ix = 0; ix < r.inW; ++ix)
                    for (int oi = 0; oi < outG; ++oi)
                        for (int ky = 0; ky < r.kH; ++ky)
                            for (int kx = 0; kx < r.kW; ++kx) {
                                // This is the position formula of referenceConv with input and
                                // output swapped, so the padding crops the output instead of
                                // extending the input.
                                const int64_t oy = int64_t(iy) * r.strideY - r.padTop + int64_t(ky) * r.dilateY;
                                const int64_t ox = int64_t(ix) * r.strideX - r.padLeft + int64_t(kx) * r.dilateX;
                                if (oy < 0 || oy >= r.outH || ox < 0 || ox >= r.outW) continue;
                                int o = c / inG * outG + oi;
                                acc[((size_t(n) * r.outC + o) * r.outH + oy) * r.outW + ox] +=
                                    double(in[((size_t(n) * r.inC + c) * r.inH + iy) * r.inW + ix]) *
                                    w[((size_t(c) * outG + oi) * r.kH + ky) * r.kW + kx];
                            }
    std::vector<float> out(acc.size());
    const size_t plane = size_t(r.outH) * r.outW;
    // Dividing by the plane size gives the running channel over the batch, and the remainder drops
    // the image. With a plane of 4 and 3 channels, i = 17 gives 4, then channel 1 of image 1.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = std::min<float>(std::max<float>(float(acc[i] + bias[(i / plane) % r.outC]), r.lo), r.hi);
    return out;
}

// A fixed seed makes a failure repeatable within one build. The range must not be negative.
inline std::vector<float> randomValues(size_t n, unsigned seed, float range = 1.f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-range, range);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(gen);
    return v;
}

// NCHW <-> NC4HW4 for `batch` images of `channels` x `plane`; padding lanes packed as zeros.
inline std::vector<float> toPacked(const std::vector<float>& nchw, int batch, int channels, size_t plane) {
    const int quads = (channels + 3) / 4;
    // The loop writes real channels alone, so this fill is what zeroes the padding. With 5
    // channels, lanes 1 to 3 of the second quad stay 0.
    std::vector<float> packed(size_t(batch) * quads * plane * 4, 0.f);
    for (int n = 0; n < batch; ++n)
        for (int c = 0; c < channels; ++c)
            for (size_t p = 0; p < plane; ++p)
                packed[((size_t(n) * quads + c / 4) * plane + p) * 4 + c % 4] = nchw[(size_t(n) * channels + c) * plane + p];
    return packed;
}
// Inverse of toPacked with the same index formula; whatever the padding lanes hold is dropped.
inline std::vector<float> fromPacked(const std::vector<float>& packed, int batch, int channels, size_t plane) {
    const int quads = (channels + 3) / 4;
    std::vector<float> nchw(size_t(batch) * channels * plane);
    for (int n = 0; n < batch; ++n)
        for (int c = 0; c < channels; ++c)
            for (size_t p = 0; p < plane; ++p)
                nchw[(size_t(n) * channels + c) * plane + p] = packed[((size_t(n) * quads + c / 4) * plane + p) * 4 + c % 4];
    return nchw;
}
// The padding lanes of packed images (those past `channels` in the last quad).
inline std::vector<float> paddingLanes(const std::vector<float>& packed, int batch, int channels, size_t plane) {
    // Stays empty when channels is a multiple of 4. With 6 channels, c runs over 6 and 7, which
    // are lanes 2 and 3 of quad 1.
    std::vector<float> lanes;
    const int quads = (channels + 3) / 4;
    for (int n = 0; n < batch; ++n)
        for (int c = channels; c < quads * 4; ++c)
            for (size_t p = 0; p < plane; ++p) lanes.push_back(packed[((size_t(n) * quads + c / 4) * plane + p) * 4 + c % 4]);
    return lanes;
}

// Largest |a - b| relative to 1 + |b|.
inline double maxRelativeError(const std::vector<float>& a, const std::vector<float>& b) {
    // Different lengths give an infinite error, so a tolerance check cannot pass on a matching
    // prefix.
    double worst = a.size() == b.size() ? 0 : INFINITY;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        // The 1 in the divisor makes the error nearly absolute for small values and avoids
        // dividing by zero. The measure is not symmetric: the expected values go second.
        double e = std::fabs(double(a[i]) - b[i]) / (1 + std::fabs(double(b[i])));
        // std::max(worst, NaN) would keep worst and hide the NaN, so it is reported here as an
        // infinite error.
        if (std::isnan(e)) return INFINITY;
        worst = std::max(worst, e);
    }
    return worst;
}

}  // namespace MNN::test
