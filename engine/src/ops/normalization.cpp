#include "ops/op.hpp"

namespace MNN {

std::unique_ptr<OpKernel> makeSoftmax(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}

std::unique_ptr<OpKernel> makeLayerNorm(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}

std::unique_ptr<OpKernel> makeBatchNorm(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}

std::unique_ptr<OpKernel> makeScale(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}

}  // namespace MNN
