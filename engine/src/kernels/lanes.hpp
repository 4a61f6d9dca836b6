// Four floats as one vector (the channels of a packed pixel), and unaligned loads and stores
// of any vector type (or a plain float). Internal linkage, like the instruction-set headers:
// translation units built for other instruction sets each keep copies of their own.
#pragma once

#include <cstring>

namespace MNN {
namespace {

using Lanes4 = float __attribute__((vector_size(16)));

template <class V>
V loadVector(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}
template <class V>
void storeVector(float* p, V v) {
    std::memcpy(p, &v, sizeof(V));
}

}  // namespace
}  // namespace MNN
