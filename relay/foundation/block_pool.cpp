#include "relay/foundation/block_pool.h"

#include <atomic>
#include <cstdlib>

#include "relay/foundation/mir_log.h"

namespace mirado {
namespace {
std::atomic<size_t> gPoolCount{0};
// Set once this thread's caches are being destroyed. Thread-locals destroyed after them
// may still free blocks; those then go straight to the system. Trivially destructible,
// so it stays readable until the thread's storage is gone.
thread_local bool tCachesGone = false;
}  // namespace

struct BlockPool::ThreadCache {
    BlockPool* pool = nullptr;
    void* blocks[2 * kBatchSize];
    size_t count = 0;
    // A thread that ends gives its blocks back.
    ~ThreadCache() {
        tCachesGone = true;
        for (size_t at = 0; pool && at < count; at += kBatchSize) {
            pool->giveBatch(blocks + at, count - at < kBatchSize ? count - at : kBatchSize);
        }
        count = 0;
    }
};

BlockPool::BlockPool(size_t blockSize) : mBlockSize(blockSize), mIndex(gPoolCount.fetch_add(1)) {
    if (mIndex >= kMaxPools) {
        __mir_log_assert("mIndex < kMaxPools", "BlockPool",
                         "too many block pools (%zu); the extra ones allocate directly", mIndex);
    }
    mBatches.reserve(kMaxPooledBatches);
}

BlockPool::ThreadCache& BlockPool::cache() {
    thread_local ThreadCache caches[kMaxPools];
    ThreadCache& c = caches[mIndex];
    c.pool = this;
    return c;
}

void* BlockPool::allocate() {
    if (mIndex >= kMaxPools || tCachesGone) return malloc(mBlockSize);
    ThreadCache& c = cache();
    if (c.count == 0) takeBatch(c);
    if (c.count == 0) return malloc(mBlockSize);
    return c.blocks[--c.count];
}

void BlockPool::deallocate(void* p) {
    if (!p) return;
    if (mIndex >= kMaxPools || tCachesGone) {
        free(p);
        return;
    }
    ThreadCache& c = cache();
    c.blocks[c.count++] = p;
    if (c.count < 2 * kBatchSize) return;
    // Keep one batch here, hand the other to the pool.
    c.count -= kBatchSize;
    giveBatch(c.blocks + c.count, kBatchSize);
}

void BlockPool::takeBatch(ThreadCache& c) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mBatches.empty()) return;
    const Batch& batch = mBatches.back();
    for (size_t i = 0; i < batch.count; ++i) c.blocks[i] = batch.blocks[i];
    c.count = batch.count;
    mBatches.pop_back();
}

void BlockPool::giveBatch(void* const* blocks, size_t count) {
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (mBatches.size() < kMaxPooledBatches) {
            mBatches.emplace_back();
            Batch& batch = mBatches.back();
            for (size_t i = 0; i < count; ++i) batch.blocks[i] = blocks[i];
            batch.count = count;
            return;
        }
    }
    freeBlocks(blocks, count);
}

void BlockPool::freeBlocks(void* const* blocks, size_t count) {
    for (size_t i = 0; i < count; ++i) free(blocks[i]);
}

}  // namespace mirado
