// Matrix products: InnerProduct (fully connected with stored weights), MatMul and
// BatchMatMul (two inputs, batch dimensions broadcast like numpy).
#include <algorithm>
#include <optional>

#include "kernels/cpu_features.hpp"
#include "kernels/gemm.hpp"
#include "ops/op.hpp"

namespace MNN {

namespace {

// A matrix read through element strides, so that a transposed operand needs no copy.
struct Strided {
    const float* data;
    ptrdiff_t rowStride, colStride;
    float at(int r, int c) const { return data[r * rowStride + c * colStride]; }
};

// ---- a few rows: C (m x n, row-major) = A * B + bias, computed directly ----

// Each row of C accumulates B's rows scaled by A's entries; the inner loop runs along n
// and vectorises.
void multiplyDirect(const Strided& a, const float* b, const float* bias, float* c, int m, int k, int n) {
    for (int i = 0; i < m; ++i) {
        float* row = c + size_t(i) * n;
        if (bias)
            std::copy(bias, bias + n, row);
        else
            std::fill(row, row + n, 0.0f);
        for (int t = 0; t < k; ++t) {
            const float* bt = b + size_t(t) * n;
            float av = a.at(i, t);
            for (int j = 0; j < n; ++j) row[j] += av * bt[j];
        }
    }
}

// Dot products of A's rows with the rows of a transposed B (n x k): partial sums in
// independent lanes so that the loop vectorises without reassociation.
float dot(const float* x, const float* y, int k) {
    constexpr int kLanes = 8;
    float part[kLanes] = {};
    int t = 0;
    for (; t + kLanes <= k; t += kLanes)
        for (int l = 0; l < kLanes; ++l) part[l] += x[t + l] * y[t + l];
    float sum = 0.0f;
    for (int l = 0; l < kLanes; ++l) sum += part[l];
    for (; t < k; ++t) sum += x[t] * y[t];
    return sum;
}

void multiplyDirectTransposed(const Strided& a, const float* bt, const float* bias, float* c, int m, int k, int n) {
    std::vector<float> row(k);
    for (int i = 0; i < m; ++i) {
        for (int t = 0; t < k; ++t) row[t] = a.at(i, t);
        for (int j = 0; j < n; ++j)
            c[size_t(i) * n + j] = dot(row.data(), bt + size_t(j) * k, k) + (bias ? bias[j] : 0.0f);
    }
}

// ---- larger products through the shared GEMM, which wants A and C in groups of four
// columns and B in panels ----

int quads(int v) { return (v + 3) / 4; }

size_t packedBFloats(int k, int n, SimdLevel level) { return size_t(quads(k)) * 4 * kernels::packedColumns(n, level); }

// B (k x n) into GEMM panels, zero past k rows and n columns; `bias` (n, or null for
// zeros) into the matching padded row.
void packB(const Strided& b, const float* bias, int k, int n, SimdLevel level, float* packed, float* packedBias) {
    const size_t width = kernels::gemmPanelWidth(level), rows = size_t(quads(k)) * 4,
                 columns = kernels::packedColumns(n, level);
    std::fill(packed, packed + rows * columns, 0.0f);
    // Read B along its contiguous dimension.
    bool byRows = b.colStride == 1;
    for (size_t p = 0; p < columns / width; ++p) {
        float* panel = packed + kernels::packedIndex(0, p * width, rows, width);
        size_t count = std::min(width, size_t(n) - p * width);
        if (byRows) {
            for (int t = 0; t < k; ++t)
                for (size_t j = 0; j < count; ++j) panel[t * width + j] = b.at(t, int(p * width + j));
        } else {
            for (size_t j = 0; j < count; ++j)
                for (int t = 0; t < k; ++t) panel[t * width + j] = b.at(t, int(p * width + j));
        }
    }
    std::fill(packedBias, packedBias + columns, 0.0f);
    if (bias) std::copy(bias, bias + n, packedBias);
}

// C (m x n, row-major) = A * B + bias, B and its bias packed by packB.
void multiplyPacked(SimdLevel level, const Strided& a, const float* packedB, const float* packedBias, float* c, int m,
                    int k, int n, float* scratch) {
    const int kq = quads(k), nq = quads(n);
    float* aq = scratch;                  // [k / 4][m][4]
    float* cq = aq + size_t(kq) * m * 4;  // [n / 4][m][4]
    for (int q = 0; q < kq; ++q)
        for (int i = 0; i < m; ++i)
            for (int l = 0; l < 4; ++l) aq[(size_t(q) * m + i) * 4 + l] = q * 4 + l < k ? a.at(i, q * 4 + l) : 0.0f;
    kernels::GemmArgs args{aq, size_t(m) * 4, m, kq, packedB, packedBias, cq, size_t(m) * 4, nq, kernels::noClamp()};
    kernels::gemm(level, args);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) c[size_t(i) * n + j] = cq[(size_t(j / 4) * m + i) * 4 + j % 4];
}

size_t packedScratchFloats(int m, int k, int n) { return (size_t(quads(k)) + quads(n)) * 4 * m; }


// ---- InnerProduct ----

class InnerProduct final : public OpKernel {
public:
    InnerProduct(const float* weight, const float* bias, int inputs, int outputs)
        : mLevel(detectedSimdLevel()),
          mInputs(inputs),
          mOutputs(outputs),
          mWeight(packedBFloats(inputs, outputs, mLevel)),
          mBias(kernels::packedColumns(outputs, mLevel)) {
        // Weights are [outputs][inputs]: B (inputs x outputs) is their transpose.
        packB(Strided{weight, 1, inputs}, bias, inputs, outputs, mLevel, mWeight.data(), mBias.data());
    }

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0];
        if (in->dimensions() < 2 || !isFloat(in)) return COMPUTE_SIZE_ERROR;
        // The dims after the first are flattened into the input features.
        if (TensorUtils::elementCount(in) != size_t(in->length(0)) * size_t(mInputs)) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], {in->length(0), mOutputs}, in->getType(), TensorUtils::layout(in));
    }

    size_t scratchBytes(const TensorList& inputs, const TensorList&) const override {
        return packedScratchFloats(inputs[0]->length(0), mInputs, mOutputs) * sizeof(float);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace& ws) const override {
        multiplyPacked(mLevel, Strided{inputs[0]->host<float>(), mInputs, 1}, mWeight.data(), mBias.data(),
                       outputs[0]->host<float>(), inputs[0]->length(0), mInputs, mOutputs,
                       static_cast<float*>(ws.scratch));
        return NO_ERROR;
    }

private:
    SimdLevel mLevel;
    int mInputs, mOutputs;
    std::vector<float> mWeight, mBias;  // packed for the GEMM
};

// ---- MatMul, BatchMatMul ----

// How two inputs multiply: the matrix sizes, and for every output matrix the matrices of
// A and B it multiplies (numpy broadcasting over the batch dims).
struct ProductPlan {
    int m = 0, k = 0, n = 0;
    bool transposeA = false, transposeB = false;
    std::vector<int> outputDims;
    std::vector<size_t> aIndex, bIndex;  // per output matrix
    // A few rows run directly; more pack B for the GEMM.
    bool direct() const { return m < 4; }
};

class MatMul final : public OpKernel {
public:
    MatMul(bool transposeA, bool transposeB)
        : mTransposeA(transposeA), mTransposeB(transposeB), mLevel(detectedSimdLevel()) {}

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        for (auto t : inputs)
            if (!isFloat(t)) return NOT_SUPPORT;
        auto plan = makePlan(inputs);
        if (!plan) return COMPUTE_SIZE_ERROR;
        if (inputs.size() > 2 && TensorUtils::elementCount(inputs[2]) != size_t(plan->n)) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], plan->outputDims, inputs[0]->getType(), TensorUtils::layout(inputs[0]));
    }

    size_t scratchBytes(const TensorList& inputs, const TensorList&) const override {
        auto plan = makePlan(inputs);
        if (!plan || plan->direct()) return 0;
        return (packedBFloats(plan->k, plan->n, mLevel) + kernels::packedColumns(plan->n, mLevel) +
                packedScratchFloats(plan->m, plan->k, plan->n)) *
               sizeof(float);
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace& ws) const override {
        auto plan = makePlan(inputs);
        if (!plan) return COMPUTE_SIZE_ERROR;
        const int m = plan->m, k = plan->k, n = plan->n;
        const float* a = inputs[0]->host<float>();
        const float* b = inputs[1]->host<float>();
        // Like MNN, an empty product is zero, bias or not.
        const float* bias = inputs.size() > 2 && k > 0 ? inputs[2]->host<float>() : nullptr;
        float* c = outputs[0]->host<float>();
        float* packedB = static_cast<float*>(ws.scratch);
        // Direct products get no scratch: nothing to point into then.
        float* packedBias = packedB ? packedB + packedBFloats(k, n, mLevel) : nullptr;
        float* rest = packedBias ? packedBias + kernels::packedColumns(n, mLevel) : nullptr;
        std::optional<size_t> packed;  // the B matrix now in packedB
        for (size_t i = 0; i < plan->aIndex.size(); ++i) {
            const float* am = a + plan->aIndex[i] * size_t(m) * k;
            const float* bm = b + plan->bIndex[i] * size_t(k) * n;
            Strided view = plan->transposeA ? Strided{am, 1, m} : Strided{am, k, 1};
            float* cm = c + i * size_t(m) * n;
            if (plan->direct()) {
                if (plan->transposeB)
                    multiplyDirectTransposed(view, bm, bias, cm, m, k, n);
                else
                    multiplyDirect(view, bm, bias, cm, m, k, n);
                continue;
            }
            if (packed != plan->bIndex[i]) {
                Strided bView = plan->transposeB ? Strided{bm, 1, k} : Strided{bm, n, 1};
                packB(bView, bias, k, n, mLevel, packedB, packedBias);
                packed = plan->bIndex[i];
            }
            multiplyPacked(mLevel, view, packedB, packedBias, cm, m, k, n, rest);
        }
        return NO_ERROR;
    }

private:
    std::optional<ProductPlan> makePlan(const TensorList& inputs) const {
        auto ad = inputs[0]->shape(), bd = inputs[1]->shape();
        if (ad.empty() || bd.empty()) return std::nullopt;
        ProductPlan p;
        // A vector is a single row on the left and a single column on the right, never transposed.
        bool aVector = ad.size() == 1, bVector = bd.size() == 1;
        p.transposeA = mTransposeA && !aVector;
        p.transposeB = mTransposeB && !bVector;
        if (aVector) ad.insert(ad.begin(), 1);
        if (bVector) bd.push_back(1);
        int ar = ad[ad.size() - 2], ac = ad.back(), br = bd[bd.size() - 2], bc = bd.back();
        p.m = p.transposeA ? ac : ar;
        p.k = p.transposeA ? ar : ac;
        p.n = p.transposeB ? br : bc;
        if ((p.transposeB ? bc : br) != p.k) return std::nullopt;

        // Batch dims, aligned from the right.
        std::vector<int> aBatch(ad.begin(), ad.end() - 2), bBatch(bd.begin(), bd.end() - 2);
        size_t rank = std::max(aBatch.size(), bBatch.size());
        aBatch.insert(aBatch.begin(), rank - aBatch.size(), 1);
        bBatch.insert(bBatch.begin(), rank - bBatch.size(), 1);
        std::vector<int> batch(rank);
        size_t count = 1;
        for (size_t i = 0; i < rank; ++i) {
            if (aBatch[i] != bBatch[i] && aBatch[i] != 1 && bBatch[i] != 1) return std::nullopt;
            batch[i] = aBatch[i] == 1 ? bBatch[i] : aBatch[i];
            auto next = checkedMul(count, size_t(batch[i]));
            if (!next || *next > kMaxTensorBytes) return std::nullopt;
            count = *next;
        }
        for (size_t o = 0; o < count; ++o) {
            size_t rest = o, ai = 0, bi = 0, aStride = 1, bStride = 1;
            for (size_t i = rank; i-- > 0;) {
                size_t coord = rest % batch[i];
                rest /= batch[i];
                if (aBatch[i] > 1) ai += coord * aStride;
                if (bBatch[i] > 1) bi += coord * bStride;
                aStride *= aBatch[i];
                bStride *= bBatch[i];
            }
            p.aIndex.push_back(ai);
            p.bIndex.push_back(bi);
        }
        p.outputDims = batch;
        if (!aVector) p.outputDims.push_back(p.m);
        if (!bVector) p.outputDims.push_back(p.n);
        return p;
    }

    bool mTransposeA, mTransposeB;
    SimdLevel mLevel;
};

}  // namespace

std::unique_ptr<OpKernel> makeInnerProduct(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 1, 1, 1, error)) return nullptr;
    auto p = paramAs<fb::InnerProduct>(op, error);
    if (!p) return nullptr;
    int outputs = p->outputCount();
    if (!p->weight() || p->weight()->size() == 0) {
        error = p->quanParameter() ? "quantized InnerProduct weights are not supported" : "InnerProduct has no weights";
        return nullptr;
    }
    if (outputs <= 0 || p->weight()->size() % size_t(outputs) != 0) {
        error = "InnerProduct weight count does not match outputCount";
        return nullptr;
    }
    int inputs = int(p->weight()->size() / size_t(outputs));
    std::vector<float> bias(outputs, 0.0f);
    if (p->bias() && p->bias()->size() > 0) {
        if (p->bias()->size() != size_t(outputs)) {
            error = "InnerProduct bias count does not match outputCount";
            return nullptr;
        }
        std::copy(p->bias()->begin(), p->bias()->end(), bias.begin());
    }
    return std::make_unique<InnerProduct>(p->weight()->data(), bias.data(), inputs, outputs);
}

std::unique_ptr<OpKernel> makeMatMul(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 2, 3, 1, error)) return nullptr;
    auto p = op.main_as<fb::MatMul>();
    return std::make_unique<MatMul>(p && p->transposeA(), p && p->transposeB());
}

std::unique_ptr<OpKernel> makeBatchMatMul(const fb::Op& op, std::string& error) {
    if (!hasArity(op, 2, 3, 1, error)) return nullptr;
    auto p = op.main_as<fb::BatchMatMulParam>();
    return std::make_unique<MatMul>(p && p->adjX(), p && p->adjY());
}

}  // namespace MNN
