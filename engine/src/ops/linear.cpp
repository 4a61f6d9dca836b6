#include "ops/op.hpp"

namespace MNN {

std::unique_ptr<OpKernel> makeInnerProduct(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}

std::unique_ptr<OpKernel> makeMatMul(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}

std::unique_ptr<OpKernel> makeBatchMatMul(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}

}  // namespace MNN
