// MatMul, BatchMatMul and InnerProduct: transposes, vectors, broadcasting, bias, blocking.
#include <gtest/gtest.h>

#include <random>

#include "op_checks.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

// Builds one-op nets for matrix products and inner products, runs them through the interpreter and
// checks extents and values. A Product describes the operands; matMul turns it into a MatMul or
// BatchMatMul net, and innerProduct does the same for a fixed weight matrix. Small cases use
// integers worked out by hand, so they compare exactly, while larger ones are checked against a
// double-precision triple loop. A shape or parameter mismatch must surface as an error code or as
// a message from the op's factory.
struct Product {
    std::vector<int> aDims, bDims;
    std::vector<float> a, b;
    bool transposeA = false, transposeB = false;
    std::vector<float> bias;  // a third input when not empty
};

// The operands are inputs fed at run time, while the bias is a constant in the net. An empty bias
// adds no third input, which is how the two-input form is tested.
OpOutcome matMul(const Product& p, fb::OpType type = fb::OpType_MatMul) {
    OpNet net;
    net.input("a", p.aDims);
    net.input("b", p.bDims);
    std::vector<std::string> inputs{"a", "b"};
    if (!p.bias.empty()) {
        net.floats("bias", {int(p.bias.size())}, p.bias);
        inputs.push_back("bias");
    }
    if (type == fb::OpType_MatMul) {
        // The parameter table must match the op type, hence the two branches. It is created in the
        // net's own builder because a flatbuffers offset has meaning just inside the builder that
        // made it.
        auto param = fb::CreateMatMul(net.fbb(), fb::DataType_DT_FLOAT, p.transposeA, p.transposeB);
        net.op(type, inputs, {"y"}, fb::OpParameter_MatMul, param.Union());
    } else {
        auto param = fb::CreateBatchMatMulParam(net.fbb(), p.transposeA, p.transposeB);
        net.op(type, inputs, {"y"}, fb::OpParameter_BatchMatMulParam, param.Union());
    }
    return net.runY({{"a", p.a}, {"b", p.b}});
}

// C = A * B for row-major matrices, accumulated in double.
std::vector<float> reference(const std::vector<float>& a, const std::vector<float>& b, int m, int k, int n) {
    std::vector<float> c(size_t(m) * n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            // Summing in double keeps the reference's rounding far below that of a float kernel.
            // With k = 0 the loop does not run and the element is 0.
            double s = 0;
            for (int t = 0; t < k; ++t) s += double(a[size_t(i) * k + t]) * b[size_t(t) * n + j];
            c[size_t(i) * n + j] = float(s);
        }
    return c;
}

// Takes the extents of the matrix as stored, not of the result: kA with 2 rows and 3 columns
// becomes 1, 4, 2, 5, 3, 6.
std::vector<float> transposed(const std::vector<float>& m, int rows, int cols) {
    std::vector<float> t(m.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) t[size_t(c) * rows + r] = m[size_t(r) * cols + c];
    return t;
}

// A = [[1, 2, 3], [4, 5, 6]], B = [[1, 0], [0, 1], [1, 1]]; A * B = [[4, 5], [10, 11]].
const std::vector<float> kA{1, 2, 3, 4, 5, 6}, kB{1, 0, 0, 1, 1, 1}, kAB{4, 5, 10, 11};

}  // namespace

TEST(MatMul, TransposesVectorsAndBias) {
    struct Case {
        const char* name;
        Product p;
        std::vector<int> dims;
        std::vector<float> y;
    };
    // A transposed operand is stored transposed and flagged, so the product must still be kAB.
    // Bias is added by column: 4 + 100 and 5 + 200 in the first row. A vector operand drops its
    // axis from the result, leaving one extent of 2. With an empty inner dimension the expected
    // output is all zeros, with the bias 7, 8 not added.
    const Case cases[] = {
        {"plain", {{2, 3}, {3, 2}, kA, kB}, {2, 2}, kAB},
        {"transposed A", {{3, 2}, {3, 2}, transposed(kA, 2, 3), kB, true, false}, {2, 2}, kAB},
        {"transposed B", {{2, 3}, {2, 3}, kA, transposed(kB, 3, 2), false, true}, {2, 2}, kAB},
        {"both transposed", {{3, 2}, {2, 3}, transposed(kA, 2, 3), transposed(kB, 3, 2), true, true}, {2, 2}, kAB},
        {"bias per column", {{2, 3}, {3, 2}, kA, kB, false, false, {100, 200}}, {2, 2}, {104, 205, 110, 211}},
        {"vector on the left", {{3}, {3, 2}, {1, 2, 3}, kB}, {2}, {4, 5}},
        {"vector on the right", {{2, 3}, {3}, kA, {1, 0, 1}}, {2}, {4, 10}},
        // A vector is never transposed, whatever the flag says.
        {"transposed flag on a vector", {{3}, {3, 2}, {1, 2, 3}, kB, true, false}, {2}, {4, 5}},
        {"empty inner dimension", {{2, 0}, {0, 2}, {}, {}, false, false, {7, 8}}, {2, 2}, {0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        auto out = matMul(c.p);
        // Has to stop the test here: after a failed run there are no outputs, and looking up y
        // would throw.
        ASSERT_EQ(out.code, NO_ERROR) << c.name;
        EXPECT_EQ(out["y"].dims, c.dims) << c.name;
        // Exact comparison works because small integers and their sums are represented exactly in
        // float.
        EXPECT_EQ(out["y"].values, c.y) << c.name;
    }
}

TEST(MatMul, BroadcastsBatchDimensions) {
    // A [2, 1, 2, 3] and B [3, 3, 2]: the output [2, 3, 2, 2] multiplies A's batch i with B's batch j.
    std::vector<float> a = iota(12), b = iota(18, -5);
    // The batch extents [2, 1] and [3] broadcast to [2, 3], so A's two matrices are each reused
    // for B's three.
    auto out = matMul({{2, 1, 2, 3}, {3, 3, 2}, a, b}, fb::OpType_BatchMatMul);
    ASSERT_EQ(out.code, NO_ERROR);
    ASSERT_EQ(out["y"].dims, (std::vector<int>{2, 3, 2, 2}));
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            // Both operands hold 6 floats per matrix, so batch i of A starts at 6 * i and batch j
            // of B at 6 * j.
            auto expected = reference({a.begin() + 6 * i, a.begin() + 6 * i + 6},
                                      {b.begin() + 6 * j, b.begin() + 6 * j + 6}, 2, 3, 2);
            // Output matrices hold 4 floats, with j varying fastest: i = 1, j = 2 starts at (3 +
            // 2) * 4 = 20 and ends at 24, the end of the data. The extents asserted above keep
            // these slices in range.
            std::vector<float> got(out["y"].values.begin() + (i * 3 + j) * 4,
                                   out["y"].values.begin() + (i * 3 + j) * 4 + 4);
            EXPECT_EQ(got, expected) << "batch " << i << ", " << j;
        }
}

TEST(MatMul, LargeProductsMatchTheReference) {
    // Sizes past the blocking, for few rows (multiplied directly) and for more (through the
    // GEMM, with rows left over from its tiles), B plain and transposed.
    const int k = 300, n = 270;
    // A fixed seed gives the same operands on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (int m : {2, 7}) {
        std::vector<float> a(m * k), b(k * n);
        for (auto& v : a) v = dist(rng);
        for (auto& v : b) v = dist(rng);
        auto expected = reference(a, b, m, k, n);
        auto plain = matMul({{m, k}, {k, n}, a, b});
        ASSERT_EQ(plain.code, NO_ERROR);
        // Each element sums 300 products in float, so rounding differs from the double reference
        // and a wider tolerance than the default is needed. It scales with the expected value once
        // that exceeds 1.
        expectNear(plain["y"].values, expected, "plain, rows " + std::to_string(m), 1e-4f);
        // A is stored as k by m and B as n by k; the flags undo both, so the same expected product
        // applies.
        auto both = matMul({{k, m}, {n, k}, transposed(a, m, k), transposed(b, k, n), true, true});
        ASSERT_EQ(both.code, NO_ERROR);
        expectNear(both["y"].values, expected, "transposed, rows " + std::to_string(m), 1e-4f);
    }
}

TEST(MatMul, RejectsShapesThatDoNotMultiply) {
    // Three columns meet two rows.
    EXPECT_NE(matMul({{2, 3}, {2, 2}, kA, {1, 2, 3, 4}}).code, NO_ERROR);
    // Batch extents 2 and 3 differ and neither is 1, so they cannot broadcast, although the
    // matrices themselves would multiply.
    EXPECT_NE(matMul({{2, 2, 3}, {3, 3, 2}, iota(12), iota(18)}).code, NO_ERROR);
    // Three bias values for a product with two columns.
    EXPECT_NE(matMul({{2, 3}, {3, 2}, kA, kB, false, false, {1, 2, 3}}).code, NO_ERROR);
}

namespace {

OpOutcome innerProduct(const std::vector<int>& dims, const std::vector<float>& x, int outputs,
                       const std::vector<float>& weight, const std::vector<float>& bias) {
    OpNet net;
    net.input("x", dims);
    // An empty bias clears the bias flag and also passes null, so the field is absent from the
    // parameters. The weight count is stored beside the weights.
    auto param = fb::CreateInnerProductDirect(net.fbb(), outputs, bias.empty() ? 0 : 1, int(weight.size()), &weight,
                                              bias.empty() ? nullptr : &bias);
    net.op(fb::OpType_InnerProduct, {"x"}, {"y"}, fb::OpParameter_InnerProduct, param.Union());
    return net.runY({{"x", x}});
}

}  // namespace

TEST(InnerProduct, WeightsPerOutputAndBiasPerRow) {
    // Weights [outputs][inputs] = A; two rows of input give two rows of output.
    auto out = innerProduct({2, 3}, {1, 0, 1, 0, 1, 0}, 2, kA, {10, 20});
    ASSERT_EQ(out.code, NO_ERROR);
    EXPECT_EQ(out["y"].dims, (std::vector<int>{2, 2}));
    EXPECT_EQ(out["y"].values, (std::vector<float>{14, 30, 12, 25}));

    // Dims after the first are the features.
    auto flat = innerProduct({1, 3, 1, 1}, {1, 2, 3}, 2, kA, {});
    ASSERT_EQ(flat.code, NO_ERROR);
    // Extents [3, 1, 1] flatten to three features: 1 + 4 + 9 = 14 and 4 + 10 + 18 = 32.
    EXPECT_EQ(flat["y"].dims, (std::vector<int>{1, 2}));
    EXPECT_EQ(flat["y"].values, (std::vector<float>{14, 32}));

    // Six weights for two outputs mean three features per row, so four must be refused.
    EXPECT_NE(innerProduct({1, 4}, iota(4), 2, kA, {}).code, NO_ERROR);
}

TEST(InnerProduct, FactoryChecksWeightAndBiasCounts) {
    // The bias flag is fixed at 1 here, so the bias length is checked in each call.
    auto error = [](int outputs, std::vector<float> weight, std::vector<float> bias) {
        return factoryError(
            fb::OpType_InnerProduct, fb::OpParameter_InnerProduct, 1, [&](flatbuffers::FlatBufferBuilder& fbb) {
                return fb::CreateInnerProductDirect(fbb, outputs, 1, int(weight.size()), &weight, &bias);
            });
    };
    EXPECT_EQ(error(2, kA, {1, 2}), "");
    // Six weights cannot be shared evenly among four outputs; the bias has the right length, so
    // the weights must be the cause.
    EXPECT_NE(error(4, kA, {1, 2, 3, 4}), "");
    EXPECT_NE(error(2, kA, {1, 2, 3}), "");
    // With zero outputs there is no number of weights per output to derive, even though the empty
    // bias matches.
    EXPECT_NE(error(0, kA, {}), "");
    EXPECT_NE(error(2, {}, {1, 2}), "");
}
