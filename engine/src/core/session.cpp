// Shape inference, memory layout and execution of one session.
#include "core/session.hpp"

#include <algorithm>

#include "core/memory_plan.hpp"

namespace MNN {

namespace {
// Zero passes, since an empty tensor is legal; a negative extent, such as an unknown -1, does not.
bool validExtents(const Tensor* t) {
    for (int i = 0; i < t->dimensions(); ++i)
        if (t->length(i) < 0) return false;
    return true;
}

// Sets shape, type and layout only. Memory comes later, from the arena in allocate or from
// allocateOwned in prepareStep.
std::unique_ptr<Tensor> makeTemp(const std::vector<int>& dims, halide_type_t type, Layout layout) {
    auto t = std::make_unique<Tensor>(0);
    TensorUtils::setShape(t.get(), dims, type, layout);
    return t;
}

}  // namespace

// Creates one tensor per model tensor, so a model tensor id is also an index into mTensors. The
// name maps hold plain pointers, which stay valid because each tensor is its own heap object.
// Nothing is laid out until resize.
Session::Session(const Model& model, MemoryPool& pool) : mModel(model), mPool(pool) {
    for (size_t i = 0; i < model.tensorCount(); ++i) {
        mTensors.push_back(std::make_unique<Tensor>(0));
        TensorUtils::describe(mTensors.back().get()).session = this;
    }
    restoreInputShapes();
    for (int t : model.inputs()) mInputs.emplace(model.tensorName(t), mTensors[t].get());
    for (int t : model.outputs()) mOutputs.emplace(model.tensorName(t), mTensors[t].get());
    for (size_t i = 0; i < model.ops().size(); ++i) {
        Step step;
        // Points into the model's op list, so the model must outlive the session and its ops must
        // not move.
        step.node = &model.ops()[i];
        step.atResize = model.computedAtResize(i);
        mSteps.push_back(std::move(step));
    }
}

Session::~Session() = default;

// Puts the inputs back to the shapes the model declares, for a new session and for an idle one
// taken up again. The flag only requests a resize, which can still keep the old layout if the
// shapes match it.
void Session::restoreInputShapes() {
    for (auto& node : mModel.ops()) {
        if (node.type != fb::OpType_Input) continue;
        auto spec = mModel.inputSpec(node.outputs[0]);
        auto dims = spec->dims;
        // A leading -1 is an unknown batch, which MNN takes as 1.
        if (!dims.empty() && dims[0] == -1) dims[0] = 1;
        TensorUtils::setShape(mTensors[node.outputs[0]].get(), dims, spec->type, spec->layout);
    }
    mNeedsResize = true;
}

void Session::markForResize(const Tensor* changed) {
    mNeedsResize = true;
    // resize compares input shapes only, so a change to another tensor would go unnoticed.
    // Clearing the record forces a full layout.
    if (!isInput(changed)) mLaidOutFor.clear();
}

bool Session::isInput(const Tensor* t) const {
    const auto& inputs = mModel.inputs();
    return std::any_of(inputs.begin(), inputs.end(), [&](int i) { return mTensors[i].get() == t; });
}

std::vector<Session::InputShape> Session::inputShapes() const {
    std::vector<InputShape> shapes;
    for (int t : mModel.inputs()) {
        const Tensor* tensor = mTensors[t].get();
        shapes.push_back({tensor->shape(), tensor->getType(), TensorUtils::layout(tensor)});
    }
    return shapes;
}

// Offsets are matched to inputs by position, so both must follow the order of mModel.inputs(). A
// null memory detaches every input.
void Session::pointInputsAt(uint8_t* memory) {
    const auto& inputs = mModel.inputs();
    for (size_t i = 0; i < inputs.size(); ++i)
        TensorUtils::setHost(mTensors[inputs[i]].get(), memory ? memory + mInputOffsets[i] : nullptr);
}

// Chooses what the kernel sees for each input: the tensor itself, or a temporary in the layout the
// policy asks for. Only shapes are settled here; the copies listed in step.before are made by
// execute.
ErrorCode Session::stageInputs(Step& step) {
    TensorList raw;
    for (int t : step.node->inputs) raw.push_back(mTensors[t].get());
    auto policy = step.node->kernel->inputLayout(raw);
    if (policy == InputLayout::Elementwise) {
        bool uniform = std::all_of(raw.begin(), raw.end(), [&](const Tensor* t) {
            return TensorUtils::sameShape(t, raw[0]) && TensorUtils::layout(t) == TensorUtils::layout(raw[0]);
        });
        // Inputs that share shape and layout can be walked as raw memory, so two equal NC4HW4
        // tensors stay packed. If one is NCHW, the packed one is staged as NCHW.
        policy = uniform ? InputLayout::AsIs : InputLayout::Plain;
    }
    step.policy = policy;
    bool convert = step.node->kernel->needsInputValues();
    for (size_t i = 0; i < raw.size(); ++i) {
        Tensor* source = raw[i];
        Layout layout = TensorUtils::layout(source);
        std::unique_ptr<Tensor> staged;
        // Under Packed only input 0 is packed; any other NC4HW4 input is staged as plain NCHW.
        const bool packed = policy == InputLayout::Packed && i == 0;
        if (packed && layout != Layout::NC4HW4) {
            if (layout == Layout::NHWC) return COMPUTE_SIZE_ERROR;
            staged = makeTemp(source->shape(), source->getType(), Layout::NC4HW4);
        } else if (!packed && policy != InputLayout::AsIs && layout == Layout::NC4HW4) {
            staged = makeTemp(source->shape(), source->getType(), Layout::NCHW);
        }
        if (!staged) {
            step.inputs.push_back(source);
            continue;
        }
        if (!TensorUtils::byteSize(staged.get())) return COMPUTE_SIZE_ERROR;
        TensorUtils::setOrigin(staged.get(), layout);
        // A kernel that reads no input values needs only the staged shape, so the copy is left
        // out.
        if (convert) step.before.emplace_back(source, staged.get());
        step.inputs.push_back(staged.get());
        // Moving the owner leaves the tensor where it is, so the pointers stored above stay valid.
        step.temps.push_back(std::move(staged));
    }
    return NO_ERROR;
}

// Gives the kernel outputs in the layout it writes (packed for Packed ops, plain for Plain
// ones) and converts them to the declared layouts after it ran.
void Session::stageOutputs(Step& step) {
    for (int t : step.node->outputs) {
        Tensor* out = mTensors[t].get();
        Layout declared = TensorUtils::layout(out);
        Layout written = declared;
        if (step.policy == InputLayout::Packed && declared != Layout::NC4HW4) written = Layout::NC4HW4;
        if (step.policy == InputLayout::Plain && declared == Layout::NC4HW4) written = Layout::NCHW;
        // With fewer than two dimensions there is no second axis, where NCHW keeps its channels,
        // so the kernel writes straight to the declared tensor.
        if (written == declared || out->dimensions() < 2) {
            step.outputs.push_back(out);
            continue;
        }
        auto temp = makeTemp(out->shape(), out->getType(), written);
        step.after.emplace_back(temp.get(), out);
        step.outputs.push_back(temp.get());
        step.temps.push_back(std::move(temp));
    }
}

// Rebuilds a step from nothing. The order matters: inputs are staged before inferShape reads them,
// outputs are staged once their shapes are known, and scratch is sized from the staged lists. A
// step marked atResize also runs here, so that later steps can read its values.
ErrorCode Session::prepareStep(Step& step) {
    step.inputs.clear();
    step.outputs.clear();
    step.before.clear();
    step.after.clear();
    step.temps.clear();
    step.skipped = false;
    step.scratchBytes = 0;
    step.scratch = nullptr;
    step.ownedScratch.reset();
    auto& node = *step.node;
    if (node.type == fb::OpType_Input) {
        return validExtents(mTensors[node.outputs[0]].get()) && TensorUtils::byteSize(mTensors[node.outputs[0]].get())
                   ? NO_ERROR
                   : COMPUTE_SIZE_ERROR;
    }
    if (auto code = stageInputs(step); code != NO_ERROR) return code;
    // inferShape reads the values of shape inputs, so a staged copy of one is filled now.
    for (int i : node.kernel->shapeInputs()) {
        // A kernel may name a shape input that this node was not given.
        if (i < 0 || static_cast<size_t>(i) >= step.inputs.size()) continue;
        const Tensor* source = mTensors[node.inputs[i]].get();
        Tensor* staged = step.inputs[i];
        if (staged == source) continue;
        // A shape input without memory has no values yet at this point, so the shape cannot be
        // worked out.
        if (!source->host<void>() || !TensorUtils::allocateOwned(staged)) return COMPUTE_SIZE_ERROR;
        convertLayout(source, staged);
    }
    TensorList outputs;
    for (int t : node.outputs) outputs.push_back(mTensors[t].get());
    if (auto code = node.kernel->inferShape(step.inputs, outputs); code != NO_ERROR) return code;
    for (auto t : outputs)
        if (!TensorUtils::byteSize(t)) return COMPUTE_SIZE_ERROR;
    if (auto constant = node.kernel->constantData()) {
        // The output borrows the kernel's own data. allocate and run both pass over such steps, so
        // the session neither places nor computes it.
        TensorUtils::setHost(outputs[0], const_cast<void*>(constant));
        step.outputs = outputs;
        return NO_ERROR;
    }
    stageOutputs(step);
    // An op whose outputs hold no elements has nothing to compute: it is skipped, so no
    // kernel ever sizes tables or loops by the huge extents an empty tensor may have.
    step.skipped = !outputs.empty() && std::all_of(outputs.begin(), outputs.end(), [](const Tensor* t) {
        return TensorUtils::elementCount(t) == 0;
    });
    if (step.skipped) return NO_ERROR;
    step.scratchBytes = node.kernel->scratchBytes(step.inputs, step.outputs);
    if (!step.atResize) return NO_ERROR;
    // Values that later shapes read: computed now, in memory of their own.
    for (auto t : outputs)
        if (!TensorUtils::allocateOwned(t)) return OUT_OF_MEMORY;
    for (auto& temp : step.temps)
        if (!TensorUtils::allocateOwned(temp.get())) return OUT_OF_MEMORY;
    step.ownedScratch = allocateAligned(step.scratchBytes);
    if (!step.ownedScratch) return OUT_OF_MEMORY;
    step.scratch = step.ownedScratch.get();
    return execute(step);
}

ErrorCode Session::resize() {
    mNeedsResize = false;
    auto shapes = inputShapes();
    // An empty record means there is no finished layout to keep. Otherwise equal shapes, types and
    // layouts let the arena and every step stand as they are.
    if (!mLaidOutFor.empty() && shapes == mLaidOutFor) {
        // An earlier failed resize may have detached the inputs while leaving this layout in
        // place, so they are attached again.
        pointInputsAt(mInputMemory.get());
        return mResizeStatus = NO_ERROR;
    }
    // Inputs that cannot be laid out fail before anything is released, so that the layout
    // in place serves when they are set back. Until then no input has memory to copy into.
    if (!std::all_of(mModel.inputs().begin(), mModel.inputs().end(),
                     [&](int t) { return validExtents(mTensors[t].get()); })) {
        pointInputsAt(nullptr);
        return mResizeStatus = COMPUTE_SIZE_ERROR;
    }
    // Cleared before the teardown and set again only after allocate succeeds, so a failure between
    // the two never leaves a record that matches a half-built layout.
    mLaidOutFor.clear();
    mArena.reset();
    mInputMemory.reset();
    // Nothing may keep pointing into released memory, whatever step fails below.
    for (auto& t : mTensors) TensorUtils::setHost(t.get(), nullptr);
    if (auto code = allocateInputs(); code != NO_ERROR) return mResizeStatus = code;
    for (auto& step : mSteps) {
        if (auto code = prepareStep(step); code != NO_ERROR) return mResizeStatus = code;
    }
    if (auto code = allocate(); code != NO_ERROR) return mResizeStatus = code;
    mLaidOutFor = std::move(shapes);
    return mResizeStatus = NO_ERROR;
}

// Inputs get memory of their own first, so that a copy into an input never meets a
// missing or stale buffer, even when a later shape fails.
ErrorCode Session::allocateInputs() {
    std::vector<size_t>& offsets = mInputOffsets;
    offsets.clear();
    size_t total = 0;
    for (int t : mModel.inputs()) {
        auto bytes = validExtents(mTensors[t].get()) ? TensorUtils::byteSize(mTensors[t].get()) : std::nullopt;
        // Each input starts on a 64-byte boundary: after one of 100 bytes, 163 / 64 * 64 puts the
        // next at offset 128.
        auto rounded = bytes ? checkedAdd(*bytes, 63) : std::nullopt;
        auto end = rounded ? checkedAdd(total, *rounded / 64 * 64) : std::nullopt;
        if (!end) return COMPUTE_SIZE_ERROR;
        offsets.push_back(total);
        total = *end;
    }
    mInputMemory = mPool.acquire(total);
    if (!mInputMemory) return OUT_OF_MEMORY;
    pointInputsAt(mInputMemory.get());
    return NO_ERROR;
}

// One arena holds every tensor the session computes, its inputs, staging copies and each
// op's scratch; blocks whose lifetimes (in steps) do not overlap share memory.
ErrorCode Session::allocate() {
    const int end = static_cast<int>(mSteps.size());
    // A tensor that no step reads stays at -1, and the max below then makes it live for its own
    // step only.
    std::vector<int> lastUse(mTensors.size(), -1);
    for (int s = 0; s < end; ++s)
        for (int t : mSteps[s].node->inputs) lastUse[t] = s;
    // Runs after the loop over inputs so that it wins: an output lives to one past the last step,
    // and no later block may reuse its memory before the caller reads it.
    for (int t : mModel.outputs()) lastUse[t] = end;

    MemoryPlan plan;
    std::vector<std::pair<Tensor*, size_t>> tensors;
    std::vector<std::pair<Step*, size_t>> scratches;
    auto place = [&](Tensor* t, int first, int last) {
        tensors.emplace_back(t, plan.add(*TensorUtils::byteSize(t), first, last));
    };
    for (int s = 0; s < end; ++s) {
        auto& step = mSteps[s];
        auto& node = *step.node;
        // These steps already have memory: owned since prepareStep, part of the input block, or
        // held by the kernel.
        if (step.atResize || node.type == fb::OpType_Input || node.kernel->constantData()) continue;
        // A tensor written at step 2 and last read at step 5 holds its place for steps 2 to 5.
        for (int t : node.outputs) place(mTensors[t].get(), s, std::max(s, lastUse[t]));
        for (auto& temp : step.temps) place(temp.get(), s, s);
        if (step.scratchBytes > 0) scratches.emplace_back(&step, plan.add(step.scratchBytes, s, s));
    }
    auto total = plan.solve();
    if (!total) return COMPUTE_SIZE_ERROR;
    mArena = mPool.acquire(*total);
    if (!mArena) return OUT_OF_MEMORY;
    // Pointers are set only now, because offsets are known after solve and the base after acquire.
    for (auto& [tensor, id] : tensors) TensorUtils::setHost(tensor, mArena.get() + plan.offset(id));
    for (auto& [step, id] : scratches) step->scratch = mArena.get() + plan.offset(id);
    return NO_ERROR;
}

ErrorCode Session::execute(Step& step) {
    if (step.skipped) return NO_ERROR;
    for (auto& [from, to] : step.before) convertLayout(from, to);
    Workspace ws{step.scratch, step.scratchBytes};
    // On failure the conversions below are left out, so a staged output's declared tensor is not
    // updated.
    if (auto code = step.node->kernel->run(step.inputs, step.outputs, ws); code != NO_ERROR) return code;
    for (auto& [from, to] : step.after) convertLayout(from, to);
    return NO_ERROR;
}

ErrorCode Session::run() {
    // The result can be dropped because resize also stores it in mResizeStatus. A failed layout
    // keeps returning its code on each run until another resize succeeds.
    if (mNeedsResize) resize();
    if (mResizeStatus != NO_ERROR) return mResizeStatus;
    for (auto& step : mSteps) {
        // Steps marked atResize ran in prepareStep, and their results stay in memory of their own
        // between runs.
        if (step.atResize || step.node->type == fb::OpType_Input || step.node->kernel->constantData()) continue;
        if (auto code = execute(step); code != NO_ERROR) return code;
    }
    return NO_ERROR;
}

}  // namespace MNN
