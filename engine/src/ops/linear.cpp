// Matrix products: InnerProduct (fully connected with stored weights), MatMul and
// BatchMatMul (two inputs, batch dimensions broadcast like numpy).
#include <algorithm>
#include <cstring>
#include <optional>

#include "ops/op.hpp"

namespace MNN {

namespace {

// C (m x n, row-major) = A * B + bias, with A read through element strides (so a
// transposed A needs no copy) and B row-major (k x n). Blocked so that a block of B stays
// in cache while four rows of C are accumulated over it; the innermost loops run along n
// and vectorise.
struct MatrixA {
    const float* data;
    ptrdiff_t rowStride, colStride;
    float at(int r, int c) const { return data[r * rowStride + c * colStride]; }
};

constexpr int kBlockN = 256;
constexpr int kBlockK = 256;

template <int R>
void accumulateRows(const MatrixA& a, int row, const float* b, int n, int k0, int k1, int n0, int n1, float* c) {
    float* out[R];
    for (int r = 0; r < R; ++r) out[r] = c + size_t(row + r) * n;
    for (int k = k0; k < k1; ++k) {
        const float* bk = b + size_t(k) * n;
        float av[R];
        for (int r = 0; r < R; ++r) av[r] = a.at(row + r, k);
        for (int j = n0; j < n1; ++j) {
            float bv = bk[j];
            for (int r = 0; r < R; ++r) out[r][j] += av[r] * bv;
        }
    }
}

void multiply(const MatrixA& a, const float* b, const float* bias, float* c, int m, int k, int n) {
    for (int i = 0; i < m; ++i) {
        float* row = c + size_t(i) * n;
        if (bias)
            std::copy(bias, bias + n, row);
        else
            std::fill(row, row + n, 0.0f);
    }
    for (int n0 = 0; n0 < n; n0 += kBlockN) {
        int n1 = std::min(n, n0 + kBlockN);
        for (int k0 = 0; k0 < k; k0 += kBlockK) {
            int k1 = std::min(k, k0 + kBlockK);
            int i = 0;
            for (; i + 4 <= m; i += 4) accumulateRows<4>(a, i, b, n, k0, k1, n0, n1, c);
            for (; i < m; ++i) accumulateRows<1>(a, i, b, n, k0, k1, n0, n1, c);
        }
    }
}

// dst (cols x rows) = transpose of src (rows x cols).
void transpose(const float* src, int rows, int cols, float* dst) {
    constexpr int kTile = 32;
    for (int r0 = 0; r0 < rows; r0 += kTile)
        for (int c0 = 0; c0 < cols; c0 += kTile)
            for (int r = r0; r < std::min(rows, r0 + kTile); ++r)
                for (int c = c0; c < std::min(cols, c0 + kTile); ++c) dst[size_t(c) * rows + r] = src[size_t(r) * cols + c];
}

bool isFloat(const Tensor* t) { return t->getType() == halide_type_of<float>(); }

// ---- InnerProduct ----

class InnerProduct final : public OpKernel {
public:
    InnerProduct(std::vector<float> weightKN, std::vector<float> bias, int inputs, int outputs)
        : mWeight(std::move(weightKN)), mBias(std::move(bias)), mInputs(inputs), mOutputs(outputs) {}

    ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const override {
        auto in = inputs[0];
        if (in->dimensions() < 2 || !isFloat(in)) return COMPUTE_SIZE_ERROR;
        // The dims after the first are flattened into the input features.
        if (TensorUtils::elementCount(in) != size_t(in->length(0)) * size_t(mInputs)) return COMPUTE_SIZE_ERROR;
        return setOutput(outputs[0], {in->length(0), mOutputs}, in->getType(), TensorUtils::layout(in));
    }

    ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace&) const override {
        MatrixA a{inputs[0]->host<float>(), mInputs, 1};
        multiply(a, mWeight.data(), mBias.data(), outputs[0]->host<float>(), inputs[0]->length(0), mInputs, mOutputs);
        return NO_ERROR;
    }

private:
    std::vector<float> mWeight;  // transposed to [inputs][outputs]
    std::vector<float> mBias;    // one per output, zeros when the op has none
    int mInputs, mOutputs;
};

// ---- MatMul, BatchMatMul ----

// How two inputs multiply: the matrix sizes, and for every output matrix the matrices of
// A and B it multiplies (numpy broadcasting over the batch dims).
struct ProductPlan {
    int m = 0, k = 0, n = 0;
    bool transposeA = false, transposeB = false;
    std::vector<int> outputDims;
    std::vector<size_t> aIndex, bIndex;  // per output matrix
};

class MatMul final : public OpKernel {
public:
    MatMul(bool transposeA, bool transposeB) : mTransposeA(transposeA), mTransposeB(transposeB) {}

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
        return plan && plan->transposeB ? size_t(plan->k) * plan->n * sizeof(float) : 0;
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
        auto transposedB = static_cast<float*>(ws.scratch);
        std::optional<size_t> staged;  // the B matrix now transposed in scratch
        for (size_t i = 0; i < plan->aIndex.size(); ++i) {
            const float* am = a + plan->aIndex[i] * size_t(m) * k;
            const float* bm = b + plan->bIndex[i] * size_t(k) * n;
            if (plan->transposeB) {
                if (staged != plan->bIndex[i]) transpose(bm, n, k, transposedB);
                staged = plan->bIndex[i];
                bm = transposedB;
            }
            MatrixA view = plan->transposeA ? MatrixA{am, 1, m} : MatrixA{am, k, 1};
            multiply(view, bm, bias, c + i * size_t(m) * n, m, k, n);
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
    std::vector<float> weight(p->weight()->size());
    transpose(p->weight()->data(), outputs, inputs, weight.data());
    return std::make_unique<InnerProduct>(std::move(weight), std::move(bias), inputs, outputs);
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
