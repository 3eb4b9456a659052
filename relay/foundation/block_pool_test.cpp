#include "relay/foundation/block_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

using namespace mirado;

TEST(BlockPool, BlocksFreedOnOneThreadServeAllocationsOnAnother) {
    static BlockPool* const pool = new BlockPool(40);
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i) {
        void* b = pool->allocate();
        ASSERT_NE(b, nullptr);
        memset(b, 0xab, 40);
        blocks.push_back(b);
    }
    std::set<void*> freed(blocks.begin(), blocks.end());
    EXPECT_EQ(freed.size(), blocks.size()) << "no block handed out twice";
    std::thread freer([&] {
        for (void* b : blocks) pool->deallocate(b);
    });
    freer.join();  // its cache goes back to the pool as the thread ends
    size_t reused = 0;
    std::vector<void*> again;
    for (int i = 0; i < 1000; ++i) {
        void* b = pool->allocate();
        if (freed.count(b)) ++reused;
        again.push_back(b);
    }
    EXPECT_GT(reused, 0u);
    for (void* b : again) pool->deallocate(b);
}

TEST(BlockPool, ManyThreadsAllocateAndFreeConcurrently) {
    static BlockPool* const pool = new BlockPool(64);
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<unsigned char*> mine;
            for (int round = 0; round < 50; ++round) {
                for (int i = 0; i < 200; ++i) {
                    auto* b = static_cast<unsigned char*>(pool->allocate());
                    memset(b, t, 64);
                    mine.push_back(b);
                }
                for (unsigned char* b : mine) {
                    if (b[0] != t || b[63] != t) errors.fetch_add(1);
                    pool->deallocate(b);
                }
                mine.clear();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0) << "a block was shared between two owners";
}

// A block freed by a thread-local object's destructor after the thread's own cache
// was handed back (thread-locals go in reverse order of making) must not land in that
// cache again: the pool would then hand it, and the blocks chained to it, out twice.
TEST(BlockPool, BlocksFreedAfterAThreadsCacheIsGoneAreNotHandedOutTwice) {
    static BlockPool* const pool = new BlockPool(48);
    std::thread worker([] {
        struct LateFree {
            void* block = nullptr;
            ~LateFree() { pool->deallocate(block); }
        };
        thread_local LateFree late;  // made before the thread's cache: destroyed after it
        late.block = nullptr;
        std::vector<void*> blocks;
        for (int i = 0; i < 128; ++i) blocks.push_back(pool->allocate());
        late.block = blocks.back();
        blocks.pop_back();
        for (void* b : blocks) pool->deallocate(b);  // 127 stay in this thread's cache
    });
    worker.join();
    std::vector<void*> all;
    for (int i = 0; i < 400; ++i) all.push_back(pool->allocate());
    std::set<void*> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size()) << "a block was handed out twice";
    for (void* b : all) pool->deallocate(b);
}
