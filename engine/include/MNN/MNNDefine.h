// Version, export and logging macros of the embedded engine.
#ifndef MNN_MNNDefine_h
#define MNN_MNNDefine_h

#include <stdio.h>

#define MNN_PUBLIC __attribute__((visibility("default")))

// The engine reports failures as one line on standard output.
#define MNN_PRINT(format, ...) printf(format, ##__VA_ARGS__)
#define MNN_ERROR(format, ...) printf(format, ##__VA_ARGS__)

#define MNN_STR_IMP(x) #x
#define MNN_STR(x) MNN_STR_IMP(x)
#define MNN_VERSION_MAJOR 3
#define MNN_VERSION_MINOR 0
#define MNN_VERSION_PATCH 4
#define MNN_VERSION MNN_STR(MNN_VERSION_MAJOR) "." MNN_STR(MNN_VERSION_MINOR) "." MNN_STR(MNN_VERSION_PATCH)

#endif
