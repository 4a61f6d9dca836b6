// Placeholder factories until the kernels land.
#include "ops/op.hpp"

namespace MNN {

std::unique_ptr<OpKernel> makeArgMax(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeArgMin(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeTopKV2(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeReduction(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}

}  // namespace MNN
