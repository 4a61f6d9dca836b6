// Backend kinds and backend settings. The embedded engine computes on the CPU
// only; the other kinds exist so that configurations written for MNN compile.
#ifndef MNN_MNNForwardType_h
#define MNN_MNNForwardType_h

#include <stddef.h>
#include <stdint.h>

typedef enum {
    MNN_FORWARD_CPU = 0,
    MNN_FORWARD_METAL = 1,
    MNN_FORWARD_CUDA = 2,
    MNN_FORWARD_OPENCL = 3,
    MNN_FORWARD_AUTO = 4,
    MNN_FORWARD_NN = 5,
    MNN_FORWARD_OPENGL = 6,
    MNN_FORWARD_VULKAN = 7,
    MNN_FORWARD_USER_0 = 8,
    MNN_FORWARD_USER_1 = 9,
    MNN_FORWARD_USER_2 = 10,
    MNN_FORWARD_USER_3 = 11,
    MNN_FORWARD_ALL = 12,
    MNN_FORWARD_CPU_EXTENSION = 13,
    MNN_MEMORY_AHARDWAREBUFFER = 14
} MNNForwardType;

#ifdef __cplusplus
namespace MNN {
struct BackendConfig {
    enum MemoryMode { Memory_Normal = 0, Memory_High, Memory_Low };
    MemoryMode memory = Memory_Normal;

    enum PowerMode { Power_Normal = 0, Power_High, Power_Low };
    PowerMode power = Power_Normal;

    enum PrecisionMode { Precision_Normal = 0, Precision_High, Precision_Low, Precision_Low_BF16 };
    PrecisionMode precision = Precision_Normal;

    union {
        void* sharedContext = nullptr;
        size_t flags;
    };
};
}  // namespace MNN
#endif

#endif
