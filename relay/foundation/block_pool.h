// BlockPool: recycles fixed-size memory blocks between threads. Objects that one thread
// makes and another frees at a high rate (messages: built by posters, freed on the
// looper's thread) would otherwise contend on the allocator's locks.
//
// Each thread keeps a private list of free blocks and trades them with the pool in
// batches, so most calls take no lock at all. The pool keeps a bounded number of free
// batches and gives the rest back to the system. Pools must live as long as the process
// (make them on first use and never destroy them). Safe for concurrent use by multiple
// threads. allocate() returns null when memory is exhausted.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace mirado {

class BlockPool {
  public:
    explicit BlockPool(size_t blockSize);
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    size_t blockSize() const { return mBlockSize; }
    void* allocate();
    // REQUIRES: `block` came from allocate() of this pool.
    void deallocate(void* block);

  private:
    struct FreeBlock {
        FreeBlock* next;
    };
    struct Batch {
        FreeBlock* head;
        size_t count;
    };
    struct ThreadCache;

    static constexpr size_t kBatchSize = 64;
    static constexpr size_t kMaxPooledBatches = 64;
    static constexpr size_t kMaxPools = 4;

    ThreadCache& cache();
    void takeBatch(ThreadCache& cache);
    void giveBatch(Batch batch);
    static void freeChain(FreeBlock* head);

    const size_t mBlockSize;
    const size_t mIndex;
    std::mutex mLock;
    std::vector<Batch> mBatches;
};

}  // namespace mirado
