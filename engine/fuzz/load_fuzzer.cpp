// Arbitrary bytes as a model: load, create sessions, resize, fill, run, release.
#include "exercise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MNN::fuzz::exerciseInput(data, size);
    return 0;
}
