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
#include <cstdlib>
#include <mutex>
#include <new>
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
    static constexpr size_t kBatchSize = 64;
    static constexpr size_t kMaxPooledBatches = 64;
    static constexpr size_t kMaxPools = 4;

    // Free blocks are kept as arrays of their addresses, not chained through the blocks:
    // a block freed on another thread is then not read (a cache miss each) until it is
    // handed out and written.
    struct Batch {
        void* blocks[kBatchSize];
        size_t count;
    };
    struct ThreadCache;

    ThreadCache& cache();
    void takeBatch(ThreadCache& cache);
    void giveBatch(void* const* blocks, size_t count);
    static void freeBlocks(void* const* blocks, size_t count);

    const size_t mBlockSize;
    const size_t mIndex;
    std::mutex mLock;
    std::vector<Batch> mBatches;
};

// Class-level allocation of T from a pool of sizeof(T) blocks, for T's own operator
// new and delete (other sizes, from classes derived from T, go to the heap). Under
// AddressSanitizer every block comes from the heap, so that it sees each one.
template <typename T>
struct PooledAllocation {
    static void* allocate(size_t size) {
#if defined(__SANITIZE_ADDRESS__)
        void* block = malloc(size);
#else
        void* block = size == sizeof(T) ? pool().allocate() : malloc(size);
#endif
        if (!block) throw std::bad_alloc();
        return block;
    }
    static void deallocate(void* block, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
        (void)size;
        free(block);
#else
        if (size == sizeof(T)) {
            pool().deallocate(block);
        } else {
            free(block);
        }
#endif
    }

  private:
    // Made on first use and never destroyed: blocks may be freed during process exit.
    static BlockPool& pool() {
        static BlockPool* const instance = new BlockPool(sizeof(T));
        return *instance;
    }
};

}  // namespace mirado
