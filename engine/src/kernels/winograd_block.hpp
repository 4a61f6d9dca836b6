// A block of Winograd tiles and the per-instruction-set transforms over it (winograd.cpp
// drives them; winograd_tile.hpp implements them).
#pragma once

#include <cstddef>

#include "kernels/conv_shape.hpp"
#include "kernels/gemm.hpp"

namespace MNN {
namespace kernels {

// Tiles [first, first + count) of the output plane's m x m tiles, numbered row by row.
// The transform domain of a block holds, for each of the alpha^2 positions in turn, one
// matrix of [quads][rows][4] floats: tiles as rows, channels as columns, the layout gemm()
// reads and writes. The transforms handle several tiles of one tile row at a time, so
// `rows` leaves room past `count` for the last group's spare tiles.
struct WinogradBlock {
    const ConvShape* shape;
    int tile;    // m
    int tilesX;  // tiles across the output plane
    int first, count, rows;
};

// The input, zero-padded so that every tile's window (and the transforms' reads past the
// last tile of a row) lies inside it: pixel (y, x) holds input pixel (y - padTop, x - padLeft).
struct PaddedInput {
    const float* data;  // [inQuads][height][width][4]
    int width;
    size_t plane;  // height * width
};

// padded -> u, [alpha^2][inQuads][rows][4].
using WinogradInputFn = void (*)(const WinogradBlock& b, const PaddedInput& in, float* u);
// v, [alpha^2][outQuads][rows][4] -> the block's pixels of out, with bias and clamp.
using WinogradOutputFn = void (*)(const WinogradBlock& b, const float* v, const float* bias, Clamp clamp, float* out);

struct WinogradTransforms {
    int tilesPerGroup;  // tiles of a row each transform step handles
    WinogradInputFn input;
    WinogradOutputFn output;
};

WinogradTransforms winogradTransformsScalar(int tile);
WinogradTransforms winogradTransformsAvx2(int tile);
WinogradTransforms winogradTransformsAvx512(int tile);

}  // namespace kernels
}  // namespace MNN
