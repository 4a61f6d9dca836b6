// Small models built in C++ for the engine's tests.
#pragma once

#include <MNN/Interpreter.hpp>

#include <memory>
#include <string>
#include <vector>

#include "mnn_generated.h"

namespace MNN::test {

// Builds a Net op by op; tensors are named and indexed in order of first mention.
class NetBuilder {
public:
    // The index returned is the name's position in names, and finish writes the names in that same
    // order, so the numbers stored in ops stay valid. The first mention of "x" gives 0, then "y"
    // gives 1, and a later "x" gives 0 again.
    int tensor(const std::string& name) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<int>(i);
        names.push_back(name);
        return static_cast<int>(names.size() - 1);
    }
    void input(const std::string& name, std::vector<int> dims, fb::DataType type = fb::DataType_DT_FLOAT,
               fb::MNN_DATA_FORMAT format = fb::MNN_DATA_FORMAT_NCHW) {
        auto param = fb::CreateInputDirect(fbb, &dims, type, format);
        op(fb::OpType_Input, {}, {name}, fb::OpParameter_Input, param.Union());
    }
    void constant(const std::string& name, std::vector<int> dims, std::vector<float> values,
                  fb::MNN_DATA_FORMAT format = fb::MNN_DATA_FORMAT_NCHW) {
        auto blob = fb::CreateBlobDirect(fbb, &dims, format, fb::DataType_DT_FLOAT, nullptr, nullptr, nullptr, nullptr, &values);
        op(fb::OpType_Const, {}, {name}, fb::OpParameter_Blob, blob.Union());
    }
    void op(fb::OpType type, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
            fb::OpParameter paramType = fb::OpParameter_NONE, flatbuffers::Offset<void> param = 0) {
        // Inputs are looked up before outputs, so names new to this op are numbered inputs first.
        std::vector<int> in, out;
        for (auto& n : inputs) in.push_back(tensor(n));
        for (auto& n : outputs) out.push_back(tensor(n));
        // The parameter table must be complete before this call, because a FlatBufferBuilder
        // cannot build one table inside another. The op takes its first output's name, or an empty
        // one if it has no outputs.
        ops.push_back(fb::CreateOpDirect(fbb, &in, paramType, param, outputs.empty() ? "" : outputs[0].c_str(), &out, type));
    }
    // Call this once and last, since the builder takes no more objects after Finish. With no
    // output names the field is left out of the Net rather than written as an empty list.
    std::vector<uint8_t> finish(const std::vector<std::string>& outputNames = {}) {
        std::vector<flatbuffers::Offset<flatbuffers::String>> tensorNames, outNames;
        for (auto& n : names) tensorNames.push_back(fbb.CreateString(n));
        for (auto& n : outputNames) outNames.push_back(fbb.CreateString(n));
        auto net = fb::CreateNet(fbb, 0, fbb.CreateVector(ops), outputNames.empty() ? 0 : fbb.CreateVector(outNames),
                                 fb::ForwardType_CPU, fb::NetSource_ONNX, fbb.CreateVector(tensorNames));
        fbb.Finish(net);
        // Copies the bytes out, so the result stays valid after the builder is gone.
        return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
    }

    // Public so that callers can build op parameters in it; an offset means something only in the
    // builder that made it.
    flatbuffers::FlatBufferBuilder fbb;

private:
    std::vector<std::string> names;
    std::vector<flatbuffers::Offset<fb::Op>> ops;
};

struct InterpreterDeleter {
    void operator()(Interpreter* p) const { Interpreter::destroy(p); }
};
using InterpreterPtr = std::unique_ptr<Interpreter, InterpreterDeleter>;

inline InterpreterPtr load(const std::vector<uint8_t>& bytes) {
    // A model the engine rejects gives an empty pointer, which callers test before use.
    return InterpreterPtr(Interpreter::createFromBuffer(bytes.data(), bytes.size()));
}

inline ScheduleConfig cpuConfig() {
    ScheduleConfig config;
    config.numThread = 1;
    return config;
}

// Copies NCHW float data into a session input.
inline void fill(Tensor* input, const std::vector<float>& values) {
    // The host tensor wraps the caller's floats without copying them, hence the const_cast, and
    // CAFFE marks them as NCHW. Values must hold as many floats as the input's shape calls for;
    // nothing here checks it.
    std::unique_ptr<Tensor> host(Tensor::create(input->shape(), input->getType(), const_cast<float*>(values.data()), Tensor::CAFFE));
    input->copyFromHostTensor(host.get());
}

// An output's values in NCHW order.
inline std::vector<float> read(const Tensor* output) {
    // With null data the tensor allocates its own memory, and the copy below converts from the
    // session's layout to NCHW.
    std::unique_ptr<Tensor> host(Tensor::create(output->shape(), output->getType(), nullptr, Tensor::CAFFE));
    output->copyToHostTensor(host.get());
    // Reads the elements as float whatever the output's type, so it suits float outputs only.
    return {host->host<float>(), host->host<float>() + host->elementSize()};
}

}  // namespace MNN::test
