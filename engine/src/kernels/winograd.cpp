#include "kernels/winograd.hpp"

#include <algorithm>
#include <climits>

#include "kernels/channels.hpp"
#include "kernels/winograd_block.hpp"
#include "kernels/winograd_tile.hpp"

namespace MNN {
namespace kernels {

namespace {
// Tiles of a block are sized so its transform domain (input and output) stays in L2.
constexpr size_t kBlockBytes = 256 * 1024;
constexpr int kTileGranule = 12;  // a multiple of every micro-kernel's row count

int alphaOf(int tile) { return tile + 2; }
int positionsOf(int tile) { return alphaOf(tile) * alphaOf(tile); }

// G of F(m, 3) (alpha x 3), which takes a 3-tap filter into the transform domain.
const double kG2[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
const double kG4[6][3] = {{1.0 / 4, 0, 0},
                          {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                          {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                          {1.0 / 24, 1.0 / 12, 1.0 / 6},
                          {1.0 / 24, -1.0 / 12, 1.0 / 6},
                          {0, 0, 1}};
double gAt(int tile, int i, int k) { return tile == 2 ? kG2[i][k] : kG4[i][k]; }

struct Plan {
    WinogradTransforms transforms;
    int tilesX, tiles;
    int blockTiles, blockRows;
    int paddedH, paddedW;

    size_t paddedFloats(const ConvShape& s) const { return size_t(s.inQuads()) * paddedH * paddedW * 4; }
    size_t domainFloats(int quads, int tile) const { return size_t(positionsOf(tile)) * quads * blockRows * 4; }
};

WinogradTransforms transformsAt(SimdLevel level, int tile) {
    switch (level) {
        case SimdLevel::Avx512: return winogradTransformsAvx512(tile);
        case SimdLevel::Avx2: return winogradTransformsAvx2(tile);
        case SimdLevel::Scalar: break;
    }
    return winogradTransformsScalar(tile);
}

Plan planFor(SimdLevel level, int tile, const ConvShape& s) {
    Plan p;
    p.transforms = transformsAt(level, tile);
    const int group = p.transforms.tilesPerGroup;
    p.tilesX = (s.outW + tile - 1) / tile;
    const int tilesY = (s.outH + tile - 1) / tile;
    p.tiles = p.tilesX * tilesY;
    const size_t tileBytes = size_t(positionsOf(tile)) * (s.inQuads() + s.outQuads()) * 16;
    const size_t fit = std::max<size_t>(kTileGranule, kBlockBytes / tileBytes / kTileGranule * kTileGranule);
    p.blockTiles = int(std::min<size_t>(fit, p.tiles));
    p.blockRows = p.blockTiles + group - 1;
    // A group starting on a row's last tile reads up to 4 pixels past its G tiles.
    p.paddedH = tilesY * tile + 2;
    p.paddedW = (p.tilesX - 1 + group) * tile + 4;
    return p;
}

size_t positionWeightFloats(SimdLevel level, int inC, int outC) {
    return size_t((inC + 3) / 4) * 4 * packedColumns(outC, level);
}

// ---- which method runs a shape fastest: a cost model fitted to this machine's timings ----

// Multiply-adds the micro-kernels sustain and what a tile's transforms cost per position
// and quad of channels (the padded copy, input and output transforms together).
struct Rates {
    double flopsPerNs;
    double transformNs;
};
Rates ratesOf(SimdLevel level) {
    switch (level) {
        case SimdLevel::Avx512: return {190, 0.8};
        case SimdLevel::Avx2: return {90, 1.5};
        case SimdLevel::Scalar: break;
    }
    return {8, 5.8};
}
// Weights come from L3 or memory at every run (the model's other layers have run since):
// hidden behind the products while they fit in L2, at this rate for the bytes beyond.
constexpr double kCachedWeightBytes = 512 * 1024;
constexpr double kWeightBytesPerNs = 20;
// Transformed weights beyond this stay on the GEMM path: the memory outweighs the gain.
constexpr double kMaxWeightBytes = 64.0 * 1024 * 1024;

// A product's share of the micro-kernel's peak: short ones spend more on their accumulators.
double efficiency(double rows, double depth) { return rows / (rows + 3) * depth / (depth + 4); }

// Bytes of weights for `matrices` matrices of inC x outC (9 taps, or the Winograd positions).
double weightBytes(SimdLevel level, int matrices, const ConvShape& s) {
    return double(matrices) * positionWeightFloats(level, s.inC, s.outC) * sizeof(float);
}

// `products` products of `rows` x `depth` by `depth` x outC, compute and weight traffic overlapping.
double productsNs(SimdLevel level, double products, double rows, double depth, double bytes, const ConvShape& s) {
    const double flops = 2 * products * rows * depth * packedColumns(s.outC, level);
    const double compute = flops / (ratesOf(level).flopsPerNs * efficiency(rows, depth));
    return std::max(compute, std::max(0.0, bytes - kCachedWeightBytes) / kWeightBytesPerNs);
}

// conv2d(): one product over all 9 taps.
double gemmPathNs(SimdLevel level, const ConvShape& s) {
    return productsNs(level, 1, double(s.outPlane()), 9.0 * s.inQuads() * 4, weightBytes(level, 9, s), s);
}

double winogradNs(SimdLevel level, int tile, const ConvShape& s) {
    const double tiles = double((s.outH + tile - 1) / tile) * ((s.outW + tile - 1) / tile);
    const int positions = positionsOf(tile);
    return productsNs(level, positions, tiles, s.inQuads() * 4.0, weightBytes(level, positions, s), s) +
           tiles * positions * (s.inQuads() + s.outQuads()) * ratesOf(level).transformNs;
}

// The portable transforms: one tile's quad of channels at a time.
struct Quad {
    using V = Lanes4;
    static constexpr int kTiles = 1;
    static V splatQuad(const float* p) { return loadVector<V>(p); }
    template <int M>
    static void windowRow(const float* p, V* cols) {
        for (int j = 0; j < M + 2; ++j) cols[j] = loadVector<V>(p + j * 4);
    }
    template <int M>
    static void storeRow(const V* y, float* p, int pixels) {
        for (int j = 0; j < pixels; ++j) storeVector(p + j * 4, y[j]);
    }
};
}  // namespace

WinogradTransforms winogradTransformsScalar(int tile) { return transformsOf<Quad>(tile); }

bool winogradApplies(const ConvShape& s) {
    return s.kH == 3 && s.kW == 3 && s.strideY == 1 && s.strideX == 1 && s.dilateY == 1 && s.dilateX == 1;
}

int winogradTile(SimdLevel level, const ConvShape& s) {
    // Tiles are counted in int (there are fewer tiles than output pixels).
    if (!winogradApplies(s) || s.outPlane() == 0 || s.outPlane() > INT_MAX / 2 || s.outC == 0) return 0;
    double best = gemmPathNs(level, s);
    int choice = 0;
    for (int tile : {4, 2}) {
        const double ns = winogradNs(level, tile, s);
        if (ns < best && weightBytes(level, positionsOf(tile), s) <= kMaxWeightBytes) {
            best = ns;
            choice = tile;
        }
    }
    return choice;
}

size_t winogradWeightFloats(SimdLevel level, int tile, int inC, int outC) {
    return positionsOf(tile) * positionWeightFloats(level, inC, outC);
}

void transformWinogradWeights(SimdLevel level, int tile, const float* packedConvWeights, int inC, int outC,
                              float* transformed) {
    const int alpha = alphaOf(tile), inQuads = (inC + 3) / 4;
    const size_t panel = gemmPanelWidth(level), convRows = size_t(9) * inQuads * 4, rows = size_t(inQuads) * 4;
    const size_t position = positionWeightFloats(level, inC, outC);
    std::fill(transformed, transformed + winogradWeightFloats(level, tile, inC, outC), 0.f);
    for (int o = 0; o < outC; ++o) {
        for (int c = 0; c < inC; ++c) {
            // packConvWeights puts input channel c of tap t on row (t * inQuads + c / 4) * 4 + c % 4.
            double g[3][3], gg[6][3];  // the filter, then G g
            for (int t = 0; t < 9; ++t) {
                const size_t k = (size_t(t) * inQuads + c / 4) * 4 + c % 4;
                g[t / 3][t % 3] = packedConvWeights[packedIndex(k, o, convRows, panel)];
            }
            for (int i = 0; i < alpha; ++i)
                for (int x = 0; x < 3; ++x)
                    gg[i][x] = gAt(tile, i, 0) * g[0][x] + gAt(tile, i, 1) * g[1][x] + gAt(tile, i, 2) * g[2][x];
            for (int i = 0; i < alpha; ++i)
                for (int j = 0; j < alpha; ++j) {
                    const double u = gg[i][0] * gAt(tile, j, 0) + gg[i][1] * gAt(tile, j, 1) + gg[i][2] * gAt(tile, j, 2);
                    transformed[(i * alpha + j) * position + packedIndex(c, o, rows, panel)] = float(u);
                }
        }
    }
}

size_t winogradScratchFloats(SimdLevel level, int tile, const ConvShape& s) {
    const Plan p = planFor(level, tile, s);
    return p.paddedFloats(s) + p.domainFloats(s.inQuads(), tile) + p.domainFloats(s.outQuads(), tile);
}

void winogradConv2d(SimdLevel level, int tile, const ConvShape& s, const float* transformedWeights,
                    const float* bias, Clamp clamp, const float* in, float* out, float* scratch) {
    if (s.outPlane() == 0 || s.outC == 0) return;
    const Plan p = planFor(level, tile, s);
    const int positions = positionsOf(tile);
    const size_t position = positionWeightFloats(level, s.inC, s.outC);
    float* padded = scratch;
    float* u = padded + p.paddedFloats(s);
    float* v = u + p.domainFloats(s.inQuads(), tile);
    padPlanes(in, s.inQuads(), s.inH, s.inW, s.padTop, s.padLeft, p.paddedH, p.paddedW, padded);
    const PaddedInput source{padded, p.paddedW, size_t(p.paddedH) * p.paddedW};
    GemmArgs g;
    g.kQuads = s.inQuads();
    g.bias = nullptr;
    g.nQuads = s.outQuads();
    g.clamp = noClamp();
    g.aQuadStride = g.cQuadStride = size_t(p.blockRows) * 4;
    for (int first = 0; first < p.tiles; first += p.blockTiles) {
        const WinogradBlock block{&s, tile, p.tilesX, first, std::min(p.blockTiles, p.tiles - first), p.blockRows};
        p.transforms.input(block, source, u);
        g.m = block.count;
        for (int pos = 0; pos < positions; ++pos) {
            g.a = u + pos * s.inQuads() * g.aQuadStride;
            g.b = transformedWeights + pos * position;
            g.c = v + pos * s.outQuads() * g.cQuadStride;
            gemm(level, g);
        }
        p.transforms.output(block, v, bias, clamp, out);
    }
}

}  // namespace kernels
}  // namespace MNN
