// Recycles the arenas of released sessions, so that a new session of the same model
// reuses memory whose pages are already mapped instead of faulting in fresh ones.
#pragma once

#include <cstddef>
#include <vector>

#include "core/tensor_utils.hpp"

namespace MNN {

class MemoryPool;

// A block from a pool, returned to it on destruction.
class PooledBytes {
public:
    PooledBytes() = default;
    PooledBytes(MemoryPool* pool, AlignedBytes bytes, size_t capacity)
        : mPool(pool), mBytes(std::move(bytes)), mCapacity(capacity) {}
    PooledBytes(PooledBytes&& other) noexcept { *this = std::move(other); }
    PooledBytes& operator=(PooledBytes&& other) noexcept;
    ~PooledBytes() { reset(); }

    uint8_t* get() const { return mBytes.get(); }
    explicit operator bool() const { return static_cast<bool>(mBytes); }
    void reset();

private:
    MemoryPool* mPool = nullptr;
    AlignedBytes mBytes;
    size_t mCapacity = 0;
};

// Not thread-safe: every use happens under the owning interpreter's lock.
class MemoryPool {
public:
    // A block of at least `bytes` (not zeroed), or an empty one when memory runs out.
    PooledBytes acquire(size_t bytes);

private:
    friend class PooledBytes;
    void giveBack(AlignedBytes bytes, size_t capacity);

    struct Block {
        size_t capacity;
        AlignedBytes bytes;
    };
    std::vector<Block> mFree;
};

}  // namespace MNN
