// Built with AVX2 and FMA (see engine/CMakeLists.txt); called only when the CPU has them.
#include <immintrin.h>

#include "kernels/winograd_tile.hpp"

namespace MNN {
namespace kernels {
namespace {

// Two tiles' quads in a vector.
struct Tiles2 {
    using V = __m256;
    static constexpr int kTiles = 2;
    static V splatQuad(const float* p) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)); }
    static V lows(V a, V b) { return _mm256_permute2f128_ps(a, b, 0x20); }
    static V highs(V a, V b) { return _mm256_permute2f128_ps(a, b, 0x31); }

    template <int M>
    static void windowRow(const float* p, V* cols) {
        // Vector i holds pixels 2i and 2i + 1; tile 1's column j is pixel M + j.
        V px[M / 2 + 3];
        for (int i = 0; i < M / 2 + 3; ++i) px[i] = _mm256_loadu_ps(p + i * 8);
        for (int j = 0; j < M + 2; j += 2) {
            cols[j] = lows(px[j / 2], px[j / 2 + M / 2]);
            cols[j + 1] = highs(px[j / 2], px[j / 2 + M / 2]);
        }
    }

    template <int M>
    static void storeRow(const V* y, float* p, int pixels) {
        // Pixels 2i, 2i + 1 of tile 0 then of tile 1.
        V pairs[M];
        for (int i = 0; i < M / 2; ++i) {
            pairs[i] = lows(y[2 * i], y[2 * i + 1]);
            pairs[M / 2 + i] = highs(y[2 * i], y[2 * i + 1]);
        }
        int i = 0;
        for (; pixels >= 2; ++i, pixels -= 2) _mm256_storeu_ps(p + i * 8, pairs[i]);
        if (pixels) _mm_storeu_ps(p + i * 8, _mm256_castps256_ps128(pairs[i]));
    }
};

}  // namespace

WinogradTransforms winogradTransformsAvx2(int tile) { return transformsOf<Tiles2>(tile); }

}  // namespace kernels
}  // namespace MNN
