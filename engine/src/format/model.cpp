// Model loading: FlatBuffers verification, then the engine's own structural checks.
#include "format/model.hpp"

#include <algorithm>
#include <cstring>
#include <set>

namespace MNN {

namespace {
// Models larger than this are refused before anything is copied.
constexpr size_t kMaxModelBytes = size_t(2) << 30;

// Falls back to the number when the schema has no name for the type, so an error about an unknown
// op still identifies it.
std::string opLabel(const fb::Op& op) {
    std::string label = fb::EnumNameOpType(op.type());
    if (label.empty()) label = "#" + std::to_string(static_cast<int>(op.type()));
    if (op.name()) label += " (" + op.name()->str() + ")";
    return label;
}

// An absent list counts as an empty one. On failure `out` may already hold the indexes before the
// bad one, so the caller must discard it.
bool readIndexes(const flatbuffers::Vector<int32_t>* list, size_t tensorCount, std::vector<int>& out) {
    if (!list) return true;
    for (int32_t index : *list) {
        if (index < 0 || static_cast<size_t>(index) >= tensorCount) return false;
        out.push_back(index);
    }
    return true;
}
}  // namespace

std::unique_ptr<Model> Model::load(const void* data, size_t size) {
    if (!data || size == 0) {
        MNN_ERROR("Model buffer is empty\n");
        return nullptr;
    }
    if (size > kMaxModelBytes) {
        MNN_ERROR("Model buffer is too large\n");
        return nullptr;
    }
    std::unique_ptr<Model> model(new Model);
    // The model keeps its own copy because mNet and the op pointers in mOps point into these
    // bytes; the caller's buffer may go once this returns.
    model->mBytes = allocateAligned(size);
    if (!model->mBytes) {
        MNN_ERROR("Out of memory while loading the model\n");
        return nullptr;
    }
    std::memcpy(model->mBytes.get(), data, size);
    // Verification has to come before GetNet's result is used, since FlatBuffers accessors follow
    // the stored offsets without checking them.
    flatbuffers::Verifier verifier(model->mBytes.get(), size);
    if (!fb::VerifyNetBuffer(verifier)) {
        MNN_ERROR("Invalid model: the buffer is not a valid MNN model\n");
        return nullptr;
    }
    model->mNet = fb::GetNet(model->mBytes.get());
    std::string error;
    if (!model->build(error)) {
        MNN_ERROR("Invalid model: %s\n", error.c_str());
        return nullptr;
    }
    return model;
}

// The order matters: the names set the range for tensor indexes, and the last two steps read the
// ops that buildOps has collected.
bool Model::build(std::string& error) {
    if (!mNet->oplists() || !mNet->tensorName()) {
        error = "no op list or tensor names";
        return false;
    }
    for (auto name : *mNet->tensorName()) mTensorNames.push_back(name->str());
    if (!buildOps(error)) return false;
    findInputsAndOutputs();
    findResizeTimeOps();
    return true;
}

bool Model::buildOps(std::string& error) {
    // Every tensor is produced once, before any op reads it.
    std::vector<bool> produced(mTensorNames.size(), false);
    for (auto op : *mNet->oplists()) {
        if (!op) {
            error = "empty op entry";
            return false;
        }
        OpNode node{op, op->type(), {}, {}, nullptr};
        if (!readIndexes(op->inputIndexes(), mTensorNames.size(), node.inputs) ||
            !readIndexes(op->outputIndexes(), mTensorNames.size(), node.outputs)) {
            error = "op " + opLabel(*op) + " refers to a tensor index out of range";
            return false;
        }
        // Inputs are checked before this op's outputs are marked, so an op that reads its own
        // output is refused as well.
        for (int t : node.inputs) {
            if (!produced[t]) {
                error = "op " + opLabel(*op) + " reads tensor " + mTensorNames[t] + " before any op produces it";
                return false;
            }
        }
        // Marking inside the loop also catches an op that lists the same output twice.
        for (int t : node.outputs) {
            if (produced[t]) {
                error = "tensor " + mTensorNames[t] + " is produced twice";
                return false;
            }
            produced[t] = true;
        }
        auto factory = findKernelFactory(op->type());
        if (!factory) {
            error = "op type " + opLabel(*op) + " is not supported";
            return false;
        }
        std::string why;
        node.kernel = factory(*op, why);
        if (!node.kernel) {
            error = "op " + opLabel(*op) + ": " + (why.empty() ? "invalid parameters" : why);
            return false;
        }
        if (op->type() == fb::OpType_Input) {
            auto param = op->main_as_Input();
            InputSpec spec;
            if (param->dims()) spec.dims.assign(param->dims()->begin(), param->dims()->end());
            spec.type = halideTypeOf(param->dtype());
            spec.layout = layoutOf(param->dformat());
            mInputSpecs.emplace_back(node.outputs[0], std::move(spec));
        }
        mOps.push_back(std::move(node));
    }
    return true;
}

// As MNN decides them: inputs are tensors that compute ops read but no compute op
// produces (constants excluded); outputs are the model's named outputs when any of
// them exists, else the tensors that compute ops produce and no compute op reads.
void Model::findInputsAndOutputs() {
    // Ordered sets make the inputs, and outputs chosen without names, come out by ascending tensor
    // index, not in op order.
    std::set<int> read, written, constants;
    for (auto& node : mOps) {
        if (node.type == fb::OpType_Const) constants.insert(node.outputs.begin(), node.outputs.end());
        // Input ops do not count as writers; otherwise their tensors would look produced and never
        // be listed as inputs. One that no compute op reads is not listed either.
        if (node.type == fb::OpType_Input || node.type == fb::OpType_Const) continue;
        read.insert(node.inputs.begin(), node.inputs.end());
        written.insert(node.outputs.begin(), node.outputs.end());
    }
    for (int t : read)
        if (!written.count(t) && !constants.count(t)) mInputs.push_back(t);
    if (auto names = mNet->outputName()) {
        std::set<int> named;
        for (auto name : *names) {
            // A name that matches no tensor is skipped. If several tensors share a name, the first
            // one is taken.
            auto it = std::find(mTensorNames.begin(), mTensorNames.end(), name->str());
            if (it != mTensorNames.end()) named.insert(static_cast<int>(it - mTensorNames.begin()));
        }
        mOutputs.assign(named.begin(), named.end());
    }
    if (mOutputs.empty())
        for (int t : written)
            if (!read.count(t)) mOutputs.push_back(t);
}

// An op runs during resize when a later op's shape reads its values, directly or through
// other ops whose values are needed.
void Model::findResizeTimeOps() {
    // Indexed by tensor. Kernels name shape inputs by position in their input list, and positions
    // the op does not have are ignored.
    std::vector<bool> valueNeeded(mTensorNames.size(), false);
    for (auto& node : mOps)
        for (int i : node.kernel->shapeInputs())
            if (i >= 0 && static_cast<size_t>(i) < node.inputs.size()) valueNeeded[node.inputs[i]] = true;
    mComputedAtResize.assign(mOps.size(), false);
    // Producers always precede readers, so one backward pass suffices. If op 2's shape reads op
    // 1's output and op 1 needs the values of op 0's, visiting op 1 marks that tensor before op 0
    // is reached.
    for (size_t s = mOps.size(); s-- > 0;) {
        auto& node = mOps[s];
        bool needed = std::any_of(node.outputs.begin(), node.outputs.end(), [&](int t) { return valueNeeded[t]; });
        if (!needed) continue;
        if (node.type == fb::OpType_Input) {
            // No op can compute these values, as they come from the caller; the flag records that
            // shapes depend on them.
            mShapeNeedsInputContent = true;
            continue;
        }
        if (node.type == fb::OpType_Const) continue;
        mComputedAtResize[s] = true;
        // A kernel that needs no input values ends the chain, so its producers stay out of the
        // resize unless another op needs them.
        if (node.kernel->needsInputValues())
            for (int t : node.inputs) valueNeeded[t] = true;
    }
}

// Returns null for a tensor that no Input op declares. The pointer leads into the model's own
// list, so it must not outlive the model.
const InputSpec* Model::inputSpec(int tensor) const {
    for (auto& [index, spec] : mInputSpecs)
        if (index == tensor) return &spec;
    return nullptr;
}

}  // namespace MNN
