// What every fuzz target does with one input: load the model part through the public
// API, create sessions, resize, fill, run and read back, as the addon would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MNN {
namespace fuzz {

// A fuzz input is a model followed by this many knob bytes, which choose input shapes,
// data and the order of calls. The seed writer (seeds.js) appends them to every seed.
constexpr size_t kKnobBytes = 32;

void exerciseInput(const uint8_t* data, size_t size);

}  // namespace fuzz
}  // namespace MNN
