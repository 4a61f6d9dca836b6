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

    // Infers every shape from the inputs' current extents and lays out memory.
    ErrorCode resize();
    ErrorCode run();

    void markForResize() { mNeedsResize = true; }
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

    const Model& mModel;
    std::vector<std::unique_ptr<Tensor>> mTensors;
    std::vector<Step> mSteps;
    std::map<std::string, Tensor*> mInputs, mOutputs;
    MemoryPool& mPool;
    PooledBytes mInputMemory, mArena;
    bool mNeedsResize = true;
    ErrorCode mResizeStatus = NO_ERROR;
};

// Sessions alive in this process, for tests that check nothing leaks.
extern "C" MNN_PUBLIC int mnn_engine_live_sessions(void);

}  // namespace MNN
