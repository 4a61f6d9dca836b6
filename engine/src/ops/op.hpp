// The interface every op type implements, and the helpers ops share.
#pragma once

#include <MNN/ErrorCode.hpp>
#include <MNN/Tensor.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/tensor_utils.hpp"
#include "mnn_generated.h"

namespace MNN {

using TensorList = std::vector<Tensor*>;

// How the session lays out an op's inputs before shape inference and execution.
// inferShape declares each output's layout as MNN gives it, which for most ops is the
// layout of input 0 before staging: TensorUtils::originLayout(inputs[0]) (setOutputLike).
// The session converts what the kernel writes into the declared layout.
enum class InputLayout {
    // NC4HW4 inputs arrive converted to NCHW (same extents). The kernel writes plain
    // outputs; one declared NC4HW4 is packed by the session afterwards.
    Plain,
    // Input 0 arrives as NC4HW4 with extents [N, C, H, W] (an NCHW input keeps its
    // extents; an NHWC input 0 is a shape error, as in MNN); other inputs as under Plain.
    // The kernel writes NC4HW4 outputs; one declared otherwise is unpacked afterwards.
    Packed,
    // When every input has the same extents and layout, inputs and outputs (which must
    // then take that layout and those extents) are passed as they are, so the op may
    // treat them as flat arrays of byteSize() / element-width elements. Otherwise as Plain.
    Elementwise,
    // Inputs and outputs are passed exactly as the session holds them.
    AsIs,
};

// Per-session scratch memory, sized by the largest scratchBytes() of the session's ops.
struct Workspace {
    void* scratch = nullptr;
    size_t scratchBytes = 0;
};

// One op of a loaded model. Built once per interpreter by the op type's factory, which
// validates the op's parameters and prepares anything derived from its weights; shared,
// immutable, by every session of the interpreter.
class OpKernel {
public:
    virtual ~OpKernel() = default;

    // The layout for these inputs, as the session holds them before staging.
    virtual InputLayout inputLayout(const TensorList& inputs) const { return InputLayout::Plain; }

    // Indexes of the inputs whose contents (not only shapes) inferShape reads, such as a
    // Reshape's target shape. The session computes those inputs during resize.
    virtual std::vector<int> shapeInputs() const { return {}; }

    // False for ops that read only their inputs' shapes (Shape, Rank, Size): the session
    // then needs no input contents to compute them during resize.
    virtual bool needsInputValues() const { return true; }

    // Sets every output's extents, element type and layout (through setOutput) from the
    // inputs. Returns COMPUTE_SIZE_ERROR (or another code) when no shape can be computed.
    virtual ErrorCode inferShape(const TensorList& inputs, const TensorList& outputs) const = 0;

    // Scratch bytes run() needs for these shapes.
    virtual size_t scratchBytes(const TensorList& inputs, const TensorList& outputs) const { return 0; }

    // Constant ops return the bytes of their single output, which belong to the kernel;
    // the session points the output at them instead of computing it.
    virtual const void* constantData() const { return nullptr; }

    // Computes the outputs, whose memory is allocated. Inputs are read-only.
    virtual ErrorCode run(const TensorList& inputs, const TensorList& outputs, Workspace& ws) const = 0;
};

// Validates `op` and builds its kernel; on failure returns nullptr and sets `error` to a
// short reason (the loader prints it with the op's name).
using KernelFactory = std::unique_ptr<OpKernel> (*)(const fb::Op& op, std::string& error);

// The factory registered for an op type, or nullptr when the engine does not run it.
KernelFactory findKernelFactory(fb::OpType type);

// ---- helpers for kernels ----

// Sets an output's shape; COMPUTE_SIZE_ERROR for a negative extent, more than kMaxDims
// extents or a byte size beyond kMaxTensorBytes.
ErrorCode setOutput(Tensor* t, const std::vector<int>& dims, halide_type_t type, Layout layout);
inline ErrorCode setOutputLike(Tensor* t, const Tensor* like) {
    return setOutput(t, like->shape(), like->getType(), TensorUtils::originLayout(like));
}

inline bool isFloat(const Tensor* t) { return t->getType() == halide_type_of<float>(); }

// The layout a model's data format names (NHWC4 and unknown formats read as NCHW).
Layout layoutOf(fb::MNN_DATA_FORMAT format);

// The element type a model DataType takes in a tensor (double as float, int64 and bool as int32).
halide_type_t halideTypeOf(fb::DataType type);

// Checks for the factories: counts of input and output indexes (outputs < 0: at least one),
// and the parameter table.
bool hasArity(const fb::Op& op, int minInputs, int maxInputs, int outputs, std::string& error);
template <typename Param>
const Param* paramAs(const fb::Op& op, std::string& error) {
    auto p = op.main_as<Param>();
    if (!p) error = "missing or mismatched parameters";
    return p;
}

// Normalises a possibly negative axis into [0, rank); false when out of range.
bool normalizeAxis(int& axis, int rank);

}  // namespace MNN
