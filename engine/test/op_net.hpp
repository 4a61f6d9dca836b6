// One-op (or few-op) nets for the tensor and shape op tests, run end to end through the
// interpreter, with results read back as extents, layout, type and values.
#pragma once

#include <MNN/Interpreter.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/tensor_utils.hpp"
#include "ops/op.hpp"
#include "test_models.hpp"

namespace MNN::test {

// Lets a test assemble a small net, run it on the CPU and inspect the results as plain vectors.
// Ops and constants are collected in a NetBuilder; run finishes the model, loads it, applies any
// resizes, feeds the inputs, runs the session and copies the requested outputs into an OpOutcome.
// Failures at loading or running come back as an error code with no outputs, so callers should
// check the code before looking up a result. Parameters must be built in the same builder, reached
// through fbb, before the op that uses them is added.
struct OpOutput {
    std::vector<int> dims;
    Layout layout = Layout::NCHW;
    halide_type_t type;
    std::vector<float> values;  // in the tensor's own order (NCHW order for NC4HW4)
};

struct OpOutcome {
    ErrorCode code = NO_ERROR;
    std::map<std::string, OpOutput> outputs;
    // Throws when the name is absent, which is the case for every name after a failed run.
    const OpOutput& operator[](const std::string& name) const { return outputs.at(name); }
};

class OpNet {
public:
    void input(const std::string& name, std::vector<int> dims, fb::DataType type = fb::DataType_DT_FLOAT) {
        b.input(name, std::move(dims), type);
    }
    // Adds the values as a Const op, not as a fed input, so an op can see them while shapes are
    // being worked out.
    void ints(const std::string& name, std::vector<int> dims, std::vector<int> values,
              fb::MNN_DATA_FORMAT format = fb::MNN_DATA_FORMAT_NCHW) {
        auto blob = fb::CreateBlobDirect(b.fbb, &dims, format, fb::DataType_DT_INT32, nullptr, nullptr, &values);
        b.op(fb::OpType_Const, {}, {name}, fb::OpParameter_Blob, blob.Union());
    }
    void floats(const std::string& name, std::vector<int> dims, std::vector<float> values) { b.constant(name, dims, values); }
    // `to` holds `from` as NC4HW4, as a convolution's output would be.
    void packed(const std::string& from, const std::string& to) {
        auto info = fb::CreateTensorConvertInfo(b.fbb, fb::MNN_DATA_FORMAT_NCHW, fb::MNN_DATA_FORMAT_NC4HW4);
        b.op(fb::OpType_ConvertTensor, {from}, {to}, fb::OpParameter_TensorConvertInfo, info.Union());
    }
    void op(fb::OpType type, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
            fb::OpParameter paramType = fb::OpParameter_NONE, flatbuffers::Offset<void> param = 0) {
        b.op(type, inputs, outputs, paramType, param);
    }
    // For building op parameters: the offset passed to op must come from this builder.
    flatbuffers::FlatBufferBuilder& fbb() { return b.fbb; }

    // Feeds the named inputs (NCHW-ordered values, converted to each input's type), runs,
    // and reads the named outputs.
    OpOutcome run(const std::vector<std::string>& outputs, const std::map<std::string, std::vector<float>>& feeds = {},
                  const std::map<std::string, std::vector<int>>& resizes = {}) {
        OpOutcome outcome;
        // A model that does not load is reported as INVALID_VALUE, so tests of rejected nets check
        // one code whether the failure comes at load or at run.
        auto net = load(b.finish(outputs));
        if (!net) {
            outcome.code = INVALID_VALUE;
            return outcome;
        }
        auto session = net->createSession(cpuConfig());
        // New extents are set on all listed inputs first, then the session is resized once.
        // Feeding comes afterwards, so the values go into buffers of the final size.
        for (auto& [name, dims] : resizes) net->resizeTensor(net->getSessionInput(session, name.c_str()), dims);
        if (!resizes.empty()) net->resizeSession(session);
        for (auto& [name, values] : feeds) write(net->getSessionInput(session, name.c_str()), values);
        outcome.code = net->runSession(session);
        if (outcome.code != NO_ERROR) return outcome;
        // Results are copied out here because the tensors belong to the session, which does not
        // outlive the local net.
        for (auto& name : outputs) outcome.outputs[name] = readBack(net->getSessionOutput(session, name.c_str()));
        return outcome;
    }

    // Runs and returns the single output `y` (an empty output with the code on failure).
    OpOutcome runY(const std::map<std::string, std::vector<float>>& feeds = {}) { return run({"y"}, feeds); }

private:
    // Float and int32 inputs only.
    static void write(Tensor* input, const std::vector<float>& values) {
        bool isFloat = input->getType() == halide_type_of<float>();
        // An input of any other type is left unwritten, without an error.
        if (!isFloat && input->getType() != halide_type_of<int32_t>()) return;
        std::unique_ptr<Tensor> host(Tensor::create(input->shape(), input->getType(), nullptr, Tensor::CAFFE));
        // A feed longer than the tensor is cut off, and a shorter one leaves the remaining
        // elements unset, so tests should pass exactly one value per element.
        const size_t count = std::min(values.size(), TensorUtils::elementCount(host.get()));
        for (size_t i = 0; i < count; ++i) {
            if (isFloat) host->host<float>()[i] = values[i];
            else host->host<int32_t>()[i] = static_cast<int32_t>(values[i]);
        }
        // The values were written in NCHW order; this copy converts them to the layout the input
        // really uses.
        input->copyFromHostTensor(host.get());
    }
    static OpOutput readBack(const Tensor* t) {
        OpOutput out;
        out.dims = t->shape();
        out.layout = TensorUtils::layout(t);
        out.type = t->getType();
        // NC4HW4 is read into a CAFFE tensor as well, which unpacks it to NCHW order and drops the
        // padding lanes, so a test gets exactly the number of elements its extents imply.
        auto hostType = out.layout == Layout::NHWC ? Tensor::TENSORFLOW : Tensor::CAFFE;
        std::unique_ptr<Tensor> host(Tensor::create(out.dims, out.type, nullptr, hostType));
        t->copyToHostTensor(host.get());
        const size_t count = TensorUtils::elementCount(host.get());
        // Integers are returned as float, which is exact up to 2^24 in magnitude.
        for (size_t i = 0; i < count; ++i)
            out.values.push_back(out.type == halide_type_of<float>() ? host->host<float>()[i]
                                                                     : static_cast<float>(host->host<int32_t>()[i]));
        return out;
    }

    NetBuilder b;
};

// Returns n consecutive values, so iota(3, -5) is -5, -4, -3; n = 0 gives an empty vector.
inline std::vector<float> iota(int n, float first = 0) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = first + i;
    return v;
}

}  // namespace MNN::test
