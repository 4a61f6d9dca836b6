/*
 * Packs blocks with known lifetimes into one arena. Callers add the blocks, then call solve, then
 * read offsets by the ids that add returned. solve takes the largest blocks first and gives the
 * arena's total size.
 */
#include "core/memory_plan.hpp"

#include <algorithm>
#include <numeric>

#include "core/checked.hpp"

namespace MNN {

namespace {
constexpr size_t kAlign = 64;
}

size_t MemoryPlan::add(size_t bytes, int first, int last) {
    mBlocks.push_back({bytes, first, last});
    return mBlocks.size() - 1;
}

// Greedy by size: each block goes to the lowest aligned offset that does not collide with
// a placed block whose lifetime overlaps its own.
std::optional<size_t> MemoryPlan::solve() {
    std::vector<size_t> order(mBlocks.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return mBlocks[a].bytes > mBlocks[b].bytes; });
    std::vector<size_t> placed;
    size_t total = 0;
    for (size_t id : order) {
        auto& block = mBlocks[id];
        auto rounded = checkedAdd(block.bytes, kAlign - 1);
        if (!rounded) return std::nullopt;
        // A block of 100 bytes takes 163 / 64 * 64 = 128.
        size_t bytes = *rounded / kAlign * kAlign;
        std::vector<std::pair<size_t, size_t>> busy;
        for (size_t other : placed) {
            auto& o = mBlocks[other];
            // Both ends are inclusive: lifetimes 0-2 and 2-4 collide at step 2, while 0-1 and 2-4
            // may share memory.
            if (o.first <= block.last && block.first <= o.last) busy.emplace_back(o.offset, o.offset + o.bytes);
        }
        std::sort(busy.begin(), busy.end());
        size_t offset = 0;
        for (auto& [begin, end] : busy) {
            // busy is sorted by start, so the first gap wide enough is also the lowest.
            if (offset + bytes <= begin) break;
            offset = std::max(offset, (end + kAlign - 1) / kAlign * kAlign);
        }
        block.offset = offset;
        auto end = checkedAdd(offset, bytes);
        if (!end || *end > kMaxTensorBytes) return std::nullopt;
        block.bytes = bytes;
        total = std::max(total, *end);
        placed.push_back(id);
    }
    return total;
}

}  // namespace MNN
