// A verified, immutable model: the op list with one kernel per op, tensor names, and
// which tensors are the graph's inputs and outputs. Shared by every session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/tensor_utils.hpp"
#include "mnn_generated.h"
#include "ops/op.hpp"

namespace MNN {

struct OpNode {
    const fb::Op* op;
    fb::OpType type;
    std::vector<int> inputs;
    std::vector<int> outputs;
    std::unique_ptr<OpKernel> kernel;
};

// What an Input op declares for its tensor.
struct InputSpec {
    std::vector<int> dims;
    halide_type_t type;
    Layout layout;
};

class Model {
public:
    // Copies and verifies the bytes; nullptr, after printing one line, when they are not a model
    // the engine can run.
    static std::unique_ptr<Model> load(const void* data, size_t size);

    const fb::Net& net() const { return *mNet; }
    const std::vector<OpNode>& ops() const { return mOps; }
    size_t tensorCount() const { return mTensorNames.size(); }
    const std::string& tensorName(int index) const { return mTensorNames[index]; }
    // Graph inputs and outputs as tensor indexes, in ascending index order.
    const std::vector<int>& inputs() const { return mInputs; }
    const std::vector<int>& outputs() const { return mOutputs; }
    // Whether op i runs during resize, because a later op's shape reads its values.
    bool computedAtResize(size_t op) const { return mComputedAtResize[op]; }
    // Whether some shape depends on the contents of a graph input, which sessions cannot
    // follow (MNN refuses such sessions too).
    bool shapeNeedsInputContent() const { return mShapeNeedsInputContent; }
    // The Input op's declaration for a graph input, or nullptr when no Input op produces it.
    const InputSpec* inputSpec(int tensor) const;

private:
    bool build(std::string& error);
    bool buildOps(std::string& error);
    void findInputsAndOutputs();
    void findResizeTimeOps();

    AlignedBytes mBytes;
    const fb::Net* mNet = nullptr;
    std::vector<std::string> mTensorNames;
    std::vector<OpNode> mOps;
    std::vector<int> mInputs, mOutputs;
    std::vector<std::pair<int, InputSpec>> mInputSpecs;
    std::vector<bool> mComputedAtResize;
    bool mShapeNeedsInputContent = false;
};

}  // namespace MNN
