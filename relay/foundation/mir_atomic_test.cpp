/*
 * Checks the atomic word operations first on one thread, for results and wrap-around, then between
 * threads, for ordering and lost updates. The ordering tests repeat their exchange for many
 * rounds, because a missing barrier shows only in some interleavings. Words shared by running
 * threads are touched through the functions under test, while std::atomic counters merely keep the
 * rounds in step.
 */
#include "relay/foundation/mir_atomic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(MirAtomic, ReadModifyWriteReturnsTheOldValue) {
    int32_t w = 1;
    EXPECT_EQ(mir_atomic_dec(&w), 1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(mir_atomic_inc(&w), 0);
    EXPECT_EQ(w, 1);

    // 268435457 is 2^28 + 1, so adding -2^28 leaves 1.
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
    // The variants must agree on 0 for success and 1 for failure, the reverse of a bool result.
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
}

// A release store publishes the plain writes before it to the thread whose
// acquire load sees it (the sanitizer tree checks the ordering too).
TEST(MirAtomic, AReleaseStorePublishesWhatWasWrittenBefore) {
    for (int round = 0; round < 200; ++round) {
        int32_t ready = 0;
        // Deliberately a plain int: only the release store and acquire load of `ready` make
        // reading it in the other thread defined. Its value changes with each round, so a stale
        // one cannot pass.
        int payload = 0;
        std::thread reader([&] {
            while (mir_atomic_acquire_load(&ready) == 0) std::this_thread::yield();
            EXPECT_EQ(payload, 42 + round);
        });
        payload = 42 + round;
        mir_atomic_release_store(1, &ready);
        // The reader refers to this round's locals, so it has to end before they go out of scope.
        reader.join();
    }
}

// Store, full fence, load on two threads (Dekker): without the fence a
// processor may let each load pass its own store, and both threads read 0.
TEST(MirAtomic, AFullFenceKeepsAStoreBeforeTheNextLoad) {
    constexpr int kRounds = 5000;
    int32_t x = 0, y = 0;
    int32_t seenByFirst = 0, seenBySecond = 0;
    std::atomic<int> started{0}, finished{0};
    int bothZero = 0;
    // One side of the exchange. It waits for its round to open, stores to its own word, loads the
    // other's, then waits until both sides are done. `finished` is never reset, so round 3, for
    // example, ends at 6.
    auto side = [&](int32_t* mine, int32_t* other, int32_t* seen) {
        for (int round = 1; round <= kRounds; ++round) {
            while (started.load() < round) std::this_thread::yield();
            mir_atomic_release_store(1, mine);
            // Keeps the store above ahead of the load below; without it both sides could read 0.
            mir_memory_barrier();
            *seen = mir_atomic_acquire_load(other);
            // Also publishes the plain write to *seen to the main thread, which reads it after
            // seeing the full count.
            finished.fetch_add(1);
            while (finished.load() < 2 * round) std::this_thread::yield();
        }
    };
    std::thread second([&] { side(&y, &x, &seenBySecond); });
    std::thread first([&] { side(&x, &y, &seenByFirst); });
    for (int round = 1; round <= kRounds; ++round) {
        started.store(round);  // opens the round for both sides at once
        while (finished.load() < 2 * round) std::this_thread::yield();
        if (mir_atomic_acquire_load(&seenByFirst) == 0 &&
            mir_atomic_acquire_load(&seenBySecond) == 0) {
            ++bothZero;
        }
        // Both sides are now past their accesses and wait for the next round, so the words can be
        // cleared; the next started.store makes the zeros visible to them.
        mir_atomic_release_store(0, &x);
        mir_atomic_release_store(0, &y);
    }
    first.join();
    second.join();
    EXPECT_EQ(bothZero, 0);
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
    // Each pass adds 1 + 2 - 1 = 2, which gives 160000 in total.
    EXPECT_EQ(mir_atomic_acquire_load(&w), 8 * 10000 * 2);
}
