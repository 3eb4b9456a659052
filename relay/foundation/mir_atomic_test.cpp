#include "relay/foundation/mir_atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(MirAtomic, ReadModifyWriteReturnsTheOldValue) {
    int32_t w = 1;
    EXPECT_EQ(mir_atomic_dec(&w), 1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(mir_atomic_inc(&w), 0);
    EXPECT_EQ(w, 1);

    w = 268435457;
    EXPECT_EQ(mir_atomic_add(-268435456, &w), 268435457);
    EXPECT_EQ(w, 1);

    w = INT32_MAX;
    EXPECT_EQ(mir_atomic_add(1, &w), INT32_MAX);
    EXPECT_EQ(w, INT32_MIN) << "addition wraps";

    w = 0x0f0f;
    EXPECT_EQ(mir_atomic_and(0x00ff, &w), 0x0f0f);
    EXPECT_EQ(w, 0x000f);
    EXPECT_EQ(mir_atomic_or(0x0100, &w), 0x000f);
    EXPECT_EQ(w, 0x010f);
}

TEST(MirAtomic, CompareAndSwapReportsZeroOnSuccess) {
    using Cas = int (*)(int32_t, int32_t, int32_t*);
    for (Cas cas :
         {Cas(mir_atomic_cas), Cas(mir_atomic_acquire_cas), Cas(mir_atomic_release_cas)}) {
        int32_t w = 5;
        EXPECT_EQ(cas(5, 6, &w), 0);
        EXPECT_EQ(w, 6);
        w = 7;
        EXPECT_EQ(cas(5, 6, &w), 1);
        EXPECT_EQ(w, 7);
    }
}

TEST(MirAtomic, LoadsAndStores) {
    int32_t w = 0;
    mir_atomic_acquire_store(3, &w);
    EXPECT_EQ(mir_atomic_acquire_load(&w), 3);
    mir_atomic_release_store(4, &w);
    EXPECT_EQ(mir_atomic_release_load(&w), 4);
    mir_memory_barrier();
    mir_compiler_barrier();
}

TEST(MirAtomic, IncrementsFromManyThreadsAreNotLost) {
    int32_t w = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&w] {
            for (int i = 0; i < 10000; ++i) {
                mir_atomic_inc(&w);
                mir_atomic_add(2, &w);
                mir_atomic_dec(&w);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mir_atomic_acquire_load(&w), 8 * 10000 * 2);
}
