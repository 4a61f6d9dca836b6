// Places buffers with known lifetimes in one arena so that buffers whose lifetimes do
// not overlap share memory.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace MNN {

class MemoryPlan {
public:
    // A buffer used from step `first` to step `last`, inclusive. Returns its id.
    size_t add(size_t bytes, int first, int last);
    // Assigns offsets; nullopt when the arena size overflows.
    std::optional<size_t> solve();
    size_t offset(size_t id) const { return mBlocks[id].offset; }

private:
    struct Block {
        size_t bytes;
        int first, last;
        size_t offset = 0;
    };
    std::vector<Block> mBlocks;
};

}  // namespace MNN
