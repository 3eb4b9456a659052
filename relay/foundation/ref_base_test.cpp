/*
 * Checks the counting rules through sp and WeakPtr: strong counts after copies, moves and
 * promotions, and a single deletion at the right moment. Tracked reports its destruction through
 * an int outside the object, so a test can read it after the object has gone. The last test lets
 * threads race promotion against the final release.
 */
#include "relay/foundation/ref_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace mirado;

namespace {

struct Tracked : public RefBase {
    explicit Tracked(int* deaths) : deaths_(deaths) {}
    ~Tracked() override { ++*deaths_; }
    void onFirstRef() override { ++firstRefs; }
    // Lives inside the object, so the tests read it while a strong reference is held.
    int firstRefs = 0;
    int* deaths_;
};

struct Derived : public Tracked {
    using Tracked::Tracked;
};

}  // namespace

TEST(RefBase, FirstStrongReferenceRunsOnFirstRefOnce) {
    int deaths = 0;
    Tracked* object = new Tracked(&deaths);
    EXPECT_EQ(object->getStrongCount(), RefBase::INITIAL_STRONG_VALUE);
    {
        sp<Tracked> first(object);
        EXPECT_EQ(object->getStrongCount(), 1);
        EXPECT_EQ(object->firstRefs, 1);
        sp<Tracked> second = first;
        EXPECT_EQ(object->getStrongCount(), 2);
        EXPECT_EQ(object->firstRefs, 1);
    }
    EXPECT_EQ(deaths, 1);
}

TEST(RefBase, SelfAssignmentKeepsTheObject) {
    int deaths = 0;
    sp<Tracked> p = new Tracked(&deaths);
    Tracked* raw = p.get();
    sp<Tracked>& alias = p;
    // Source and target are one variable holding the sole reference; releasing before acquiring
    // would take the count from 1 to 0 and delete the object.
    p = alias;
    p = raw;
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(p->getStrongCount(), 1);
    p = nullptr;
    EXPECT_EQ(deaths, 1);
}

TEST(RefBase, ConversionsAndMovesKeepCountsRight) {
    int deaths = 0;
    sp<Derived> derived = new Derived(&deaths);
    sp<Tracked> base = derived;
    EXPECT_EQ(derived->getStrongCount(), 2);
    sp<Tracked> moved = std::move(base);
    EXPECT_FALSE(base);
    EXPECT_EQ(moved->getStrongCount(), 2);
    EXPECT_TRUE(moved == derived);
    // Drops the count from 2 to 1, leaving moved as the sole owner.
    derived.clear();
    EXPECT_EQ(deaths, 0);
    moved.clear();
    EXPECT_EQ(deaths, 1);
}

TEST(WeakPtr, PromotesWhileTheObjectLivesAndFailsAfter) {
    int deaths = 0;
    sp<Tracked> strong = new Tracked(&deaths);
    WeakPtr<Tracked> weak(strong);
    WeakPtr<Tracked> copy = weak;
    {
        sp<Tracked> promoted = weak.toStrong();
        ASSERT_TRUE(promoted);
        EXPECT_EQ(promoted.get(), strong.get());
        EXPECT_EQ(strong->getStrongCount(), 2);
    }
    // The two weak pointers remain, so the block stays and their promotions read a strong count of
    // 0.
    strong.clear();
    EXPECT_EQ(deaths, 1) << "a weak pointer does not keep the object alive";
    EXPECT_FALSE(weak.toStrong());
    EXPECT_FALSE(copy.toStrong());
    // The count block stays until the weak pointers go (ASan checks this path).
}

TEST(WeakPtr, PromotesAnObjectThatNeverHadAStrongReference) {
    int deaths = 0;
    Tracked* object = new Tracked(&deaths);
    WeakPtr<Tracked> weak(object);
    sp<Tracked> promoted = weak.toStrong();
    ASSERT_TRUE(promoted);
    EXPECT_EQ(object->getStrongCount(), 1);
    EXPECT_EQ(object->firstRefs, 0) << "promotion does not count as the first reference";
    promoted.clear();
    EXPECT_EQ(deaths, 1);
    EXPECT_FALSE(weak.toStrong());
}

// The weak count goes from 0 to 1 and back while the strong count keeps its initial value, the
// case in which decWeak deletes the object itself.
TEST(WeakPtr, LastWeakReferenceDeletesANeverReferencedObject) {
    int deaths = 0;
    { WeakPtr<Tracked> weak(new Tracked(&deaths)); }
    EXPECT_EQ(deaths, 1);
}

TEST(WeakPtr, PromotionRacesWithTheLastStrongRelease) {
    for (int round = 0; round < 200; ++round) {
        int deaths = 0;
        sp<Tracked> strong = new Tracked(&deaths);
        WeakPtr<Tracked> weak(strong);
        std::atomic<bool> go{false};
        std::atomic<int> promotions{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            // Capturing by reference works because the threads are joined before the round's
            // locals go.
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                for (int i = 0; i < 50; ++i) {
                    // The promoted sp ends with the if statement, so any of these threads can turn
                    // out to make the final release.
                    if (sp<Tracked> p = weak.toStrong()) promotions.fetch_add(1);
                }
            });
        }
        go.store(true);
        strong.clear();
        for (auto& t : threads) t.join();
        EXPECT_EQ(deaths, 1);
        EXPECT_FALSE(weak.toStrong());
    }
}
