// One session of a model: its own tensors, shapes, memory and execution.
#pragma once

#include <MNN/ErrorCode.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_pool.hpp"
#include "core/tensor_utils.hpp"
#include "format/model.hpp"

namespace MNN {

class Session {
public:
    // Arenas come from, and go back to, the interpreter's pool.
    Session(const Model& model, MemoryPool& pool);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Infers every shape from the inputs' current extents and lays out memory. The result
    // depends on nothing else, so inputs that are as they were at the last successful resize
    // keep its layout and memory.
    ErrorCode resize();
    ErrorCode run();

    // Gives the inputs the model's extents again, for a released session taken up anew.
    void restoreInputShapes();

    // After `changed` took new extents. Only an input's are part of what a resize reads, so
    // a change elsewhere means the next resize starts afresh.
    void markForResize(const Tensor* changed);
    // Records how a resize ended, also when it ended with an exception: a failed
    // session runs nothing until the next resize.
    void setResizeStatus(ErrorCode code) { mResizeStatus = code; }
    bool needsResize() const { return mNeedsResize; }
    bool owns(const Tensor* t) const { return TensorUtils::describe(t).session == this; }

    const std::map<std::string, Tensor*>& inputs() const { return mInputs; }
    const std::map<std::string, Tensor*>& outputs() const { return mOutputs; }

private:
    // One op as this session runs it: the tensors its kernel sees, and the layout
    // conversions before and after it.
    struct Step {
        const OpNode* node;
        TensorList inputs, outputs;
        std::vector<std::pair<const Tensor*, Tensor*>> before, after;
        std::vector<std::unique_ptr<Tensor>> temps;
        InputLayout policy = InputLayout::Plain;  // after resolving Elementwise
        bool atResize = false;  // computed during resize, because later shapes read its values
        bool skipped = false;  // every output is empty
        size_t scratchBytes = 0;
        uint8_t* scratch = nullptr;
        AlignedBytes ownedScratch;  // for ops computed during resize
    };

    ErrorCode prepareStep(Step& step);
    ErrorCode stageInputs(Step& step);
    void stageOutputs(Step& step);
    ErrorCode allocateInputs();
    ErrorCode allocate();
    ErrorCode execute(Step& step);

    // What a resize reads: each input's extents, element type and layout.
    struct InputShape {
        std::vector<int> dims;
        halide_type_t type;
        Layout layout;
        bool operator==(const InputShape& o) const { return dims == o.dims && type == o.type && layout == o.layout; }
    };
    std::vector<InputShape> inputShapes() const;
    bool isInput(const Tensor* t) const;
    void pointInputsAt(uint8_t* memory);

    const Model& mModel;
    std::vector<std::unique_ptr<Tensor>> mTensors;
    std::vector<Step> mSteps;
    std::map<std::string, Tensor*> mInputs, mOutputs;
    MemoryPool& mPool;
    PooledBytes mInputMemory, mArena;
    std::vector<size_t> mInputOffsets;     // of each input in mInputMemory
    std::vector<InputShape> mLaidOutFor;   // inputs of the layout in place; empty for none
    bool mNeedsResize = true;
    ErrorCode mResizeStatus = NO_ERROR;
};

// Sessions created and not yet released in this process, for tests that check nothing leaks.
extern "C" MNN_PUBLIC int mnn_engine_live_sessions(void);

}  // namespace MNN
