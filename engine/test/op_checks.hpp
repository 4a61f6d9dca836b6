// Helpers shared by the pooling, resize, linear and normalisation op tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "op_net.hpp"
#include "ops/op.hpp"

namespace MNN::test {

// `to` holds `from` converted to another layout (NHWC, NCHW or NC4HW4).
inline void convertTo(OpNet& net, const std::string& from, const std::string& to, fb::MNN_DATA_FORMAT format) {
    auto info = fb::CreateTensorConvertInfo(net.fbb(), fb::MNN_DATA_FORMAT_NCHW, format);
    net.op(fb::OpType_ConvertTensor, {from}, {to}, fb::OpParameter_TensorConvertInfo, info.Union());
}

// The error an op type's factory reports for these parameters (empty when it accepts them).
template <typename Build>
std::string factoryError(fb::OpType type, fb::OpParameter paramType, int inputs, Build build) {
    flatbuffers::FlatBufferBuilder fbb;
    auto param = build(fbb);
    std::vector<int> in, out{inputs};
    for (int i = 0; i < inputs; ++i) in.push_back(i);
    fbb.Finish(fb::CreateOpDirect(fbb, &in, paramType, param.Union(), "op", &out, type));
    std::string error;
    auto kernel = findKernelFactory(type)(*flatbuffers::GetRoot<fb::Op>(fbb.GetBufferPointer()), error);
    return kernel ? std::string() : error.empty() ? "rejected without a reason" : error;
}

inline void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what,
                       float tolerance = 1e-5f) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1.0f, std::abs(expected[i]))) << what << " at " << i;
}

}  // namespace MNN::test
