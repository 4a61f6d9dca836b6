/*
 * Hands out byte blocks and takes them back for reuse. acquire searches the free list before it
 * allocates, and the handle it returns passes its block to giveBack when reset, overwritten or
 * destroyed. The list is capped, so a returned block can push out the smallest one, possibly
 * itself.
 */
#include "core/memory_pool.hpp"

#include <algorithm>

namespace MNN {

namespace {
// Enough for the sessions of several requests in flight on one model.
constexpr size_t kMaxFreeBlocks = 8;
}  // namespace

PooledBytes& PooledBytes::operator=(PooledBytes&& other) noexcept {
    if (this != &other) {
        reset();
        mPool = other.mPool;
        mBytes = std::move(other.mBytes);
        mCapacity = other.mCapacity;
        other.mPool = nullptr;
    }
    return *this;
}

void PooledBytes::reset() {
    if (mPool && mBytes) mPool->giveBack(std::move(mBytes), mCapacity);
    mBytes.reset();
    mPool = nullptr;
}

PooledBytes MemoryPool::acquire(size_t bytes) {
    // The smallest free block that fits, unless it is much larger than asked for.
    auto best = mFree.end();
    // For 100 bytes a 201-byte block still fits, since 201 / 2 = 100, but a 202-byte one does not.
    for (auto it = mFree.begin(); it != mFree.end(); ++it)
        if (it->capacity >= bytes && it->capacity / 2 <= bytes && (best == mFree.end() || it->capacity < best->capacity))
            best = it;
    if (best != mFree.end()) {
        // The handle keeps the block's full capacity, not the request, so it goes back at its true
        // size.
        PooledBytes block(this, std::move(best->bytes), best->capacity);
        mFree.erase(best);
        return block;
    }
    auto fresh = allocateAligned(bytes);
    if (!fresh) return {};
    return PooledBytes(this, std::move(fresh), bytes);
}

void MemoryPool::giveBack(AlignedBytes bytes, size_t capacity) {
    mFree.push_back({capacity, std::move(bytes)});
    if (mFree.size() > kMaxFreeBlocks) {
        auto smallest = std::min_element(mFree.begin(), mFree.end(),
                                         [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
        mFree.erase(smallest);
    }
}

}  // namespace MNN
