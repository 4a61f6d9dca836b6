// Placeholder factories until the kernels land.
#include "ops/op.hpp"

namespace MNN {

std::unique_ptr<OpKernel> makeConcat(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeStridedSlice(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeSliceTf(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeSlice(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makePack(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeUnpack(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makePermute(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeTranspose(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeTile(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeBroadcastTo(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeGatherV2(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeGather(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeRange(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeFill(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}
std::unique_ptr<OpKernel> makeZerosLike(const fb::Op&, std::string& error) {
    error = "not supported yet";
    return nullptr;
}

}  // namespace MNN
