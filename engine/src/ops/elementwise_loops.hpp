// The float loops of the elementwise ops. They are compiled twice, for baseline x86-64 and
// for AVX2 with FMA (unary_loops.inc and binary_loops.inc, included by elementwise_loops.cpp
// and elementwise_avx2.cpp); loops() picks the set this CPU runs.
#pragma once

#include <cstddef>

#include "mnn_generated.h"

namespace MNN {
namespace elementwise {

// The parameterised one-input ops.
struct Activation {
    enum Kind { LeakyRelu, Clip, ExponentialLinear } kind;
    float p, q;  // slope; or lo, hi; or scale, alpha: x > 0 ? scale * x : alpha * (e^x - 1)
};

// How a binary row's inputs are read: along the row, as one repeated value, or (Quad) as
// one repeated group of four, e.g. an NC4HW4 [N, C, 1, 1] against [N, C, H, W].
enum class Row { Both, AScalar, BScalar, BothScalar, AQuad, BQuad };

// Computes n outputs of one row from rows a and b; Quad rows have n a multiple of 4.
using BinaryFn = void (*)(const void* a, const void* b, void* out, size_t n, Row row);

// A binary operation's row functions, indexed [fused ReLU]; null for an element type MNN
// does not run it on. Comparisons write int32.
struct BinaryFns {
    BinaryFn onFloat[2] = {};
    BinaryFn onInt[2] = {};
    bool comparison = false;
};

struct Loops {
    void (*unary)(fb::UnaryOpOperation op, const float* in, float* out, size_t n);
    void (*activation)(const Activation& act, const float* in, float* out, size_t n);
    // False for an operation MNN's CPU backend does not implement (DIV, MAX_TEMP, MIN_TEMP).
    bool (*binary)(int op, BinaryFns& fns);
};

const Loops& loops();
// Each set, for tests that compare them.
const Loops& baselineLoops();
const Loops* avx2Loops();  // null when the CPU lacks AVX2 or FMA

}  // namespace elementwise
}  // namespace MNN
