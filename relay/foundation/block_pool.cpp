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
    FreeBlock* head = nullptr;
    size_t count = 0;
    // A thread that ends gives its blocks back.
    ~ThreadCache() {
        tCachesGone = true;
        if (pool && head) pool->giveBatch(Batch{head, count});
        head = nullptr;
        count = 0;
    }
};

BlockPool::BlockPool(size_t blockSize)
    : mBlockSize(blockSize < sizeof(FreeBlock) ? sizeof(FreeBlock) : blockSize),
      mIndex(gPoolCount.fetch_add(1)) {
    if (mIndex >= kMaxPools) {
        __mir_log_assert("mIndex < kMaxPools", "BlockPool",
                         "too many block pools (%zu); the extra ones allocate directly", mIndex);
    }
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
    if (!c.head) takeBatch(c);
    if (!c.head) return malloc(mBlockSize);
    FreeBlock* block = c.head;
    c.head = block->next;
    --c.count;
    return block;
}

void BlockPool::deallocate(void* p) {
    if (!p) return;
    if (mIndex >= kMaxPools || tCachesGone) {
        free(p);
        return;
    }
    ThreadCache& c = cache();
    FreeBlock* block = static_cast<FreeBlock*>(p);
    block->next = c.head;
    c.head = block;
    if (++c.count < 2 * kBatchSize) return;
    // Keep one batch here, hand the other to the pool.
    FreeBlock* last = c.head;
    for (size_t i = 1; i < kBatchSize; ++i) last = last->next;
    Batch batch{c.head, kBatchSize};
    c.head = last->next;
    last->next = nullptr;
    c.count -= kBatchSize;
    giveBatch(batch);
}

void BlockPool::takeBatch(ThreadCache& c) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mBatches.empty()) return;
    Batch batch = mBatches.back();
    mBatches.pop_back();
    c.head = batch.head;
    c.count = batch.count;
}

void BlockPool::giveBatch(Batch batch) {
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (mBatches.size() < kMaxPooledBatches) {
            mBatches.push_back(batch);
            return;
        }
    }
    freeChain(batch.head);
}

void BlockPool::freeChain(FreeBlock* head) {
    while (head) {
        FreeBlock* next = head->next;
        free(head);
        head = next;
    }
}

}  // namespace mirado
