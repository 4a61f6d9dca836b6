// Built with AVX-512F (see engine/CMakeLists.txt); called only when the CPU has it.
#include <immintrin.h>

#include "kernels/winograd_tile.hpp"

namespace MNN {
namespace kernels {
namespace {

// Four tiles' quads in a vector.
struct Tiles4 {
    using V = __m512;
    static constexpr int kTiles = 4;
    static V splatQuad(const float* p) { return _mm512_broadcast_f32x4(_mm_loadu_ps(p)); }

    // Quad j of a, b, c, d into vector j: the 4 x 4 transpose of their quads.
    static void transpose(V a, V b, V c, V d, V* out) {
        const V ab01 = _mm512_shuffle_f32x4(a, b, 0x44), ab23 = _mm512_shuffle_f32x4(a, b, 0xEE);
        const V cd01 = _mm512_shuffle_f32x4(c, d, 0x44), cd23 = _mm512_shuffle_f32x4(c, d, 0xEE);
        out[0] = _mm512_shuffle_f32x4(ab01, cd01, 0x88);
        out[1] = _mm512_shuffle_f32x4(ab01, cd01, 0xDD);
        out[2] = _mm512_shuffle_f32x4(ab23, cd23, 0x88);
        out[3] = _mm512_shuffle_f32x4(ab23, cd23, 0xDD);
    }
    // The first n (1..4) pixels of v.
    static void storePixels(float* p, V v, int n) {
        if (n >= 4) _mm512_storeu_ps(p, v);
        else _mm512_mask_storeu_ps(p, __mmask16((1u << (4 * n)) - 1), v);
    }

    template <int M>
    static void windowRow(const float* p, V* cols) {
        if constexpr (M == 4) {
            // Pixels 0..19 as four vectors; columns 4 and 5 are 0 and 1 moved on by a tile.
            const V px16 = _mm512_loadu_ps(p + 64);
            transpose(_mm512_loadu_ps(p), _mm512_loadu_ps(p + 16), _mm512_loadu_ps(p + 32), _mm512_loadu_ps(p + 48),
                      cols);
            const __m512i col0 = _mm512_castps_si512(cols[0]);
            cols[4] = _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(px16), col0, 4));
            const __m512i next = _mm512_setr_epi32(4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23);
            cols[5] = _mm512_permutex2var_ps(cols[1], next, px16);
        } else {
            // Tiles 2 pixels apart: the even and odd pixels of 0..7, then of 2..9.
            const V a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16);
            const V c = _mm512_loadu_ps(p + 8), d = _mm512_loadu_ps(p + 24);
            cols[0] = _mm512_shuffle_f32x4(a, b, 0x88);
            cols[1] = _mm512_shuffle_f32x4(a, b, 0xDD);
            cols[2] = _mm512_shuffle_f32x4(c, d, 0x88);
            cols[3] = _mm512_shuffle_f32x4(c, d, 0xDD);
        }
    }

    template <int M>
    static void storeRow(const V* y, float* p, int pixels) {
        V tiles[4];
        if constexpr (M == 4) {
            transpose(y[0], y[1], y[2], y[3], tiles);
        } else {
            const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
            const __m512i second = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
            tiles[0] = _mm512_permutex2var_ps(y[0], first, y[1]);
            tiles[1] = _mm512_permutex2var_ps(y[0], second, y[1]);
        }
        for (int k = 0; pixels > 0; ++k, pixels -= 4) storePixels(p + k * 16, tiles[k], pixels);
    }
};

}  // namespace

WinogradTransforms winogradTransformsAvx512(int tile) { return transformsOf<Tiles4>(tile); }

}  // namespace kernels
}  // namespace MNN
