#include "relay/foundation/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/test_support/wait_until.h"
#include "relay/foundation/clock.h"
#include "relay/foundation/loop_thread.h"
#include "relay/foundation/rw_lock.h"

using namespace mirado;
using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// A stack no system can give, so that thread creation fails.
constexpr size_t kImpossibleStack = size_t(1) << 46;

// Counts its passes and ends by itself once the count reaches limit. The default limit of 1 << 30
// is out of reach in practice, so such a loop runs until it is stopped from outside. The count
// carries over from one run() to the next.
struct Counter : public Thread {
    explicit Counter(std::atomic<int>* deaths = nullptr) : deaths_(deaths) {}
    ~Counter() override {
        if (deaths_) deaths_->fetch_add(1);
    }
    bool threadLoop() override {
        passes.fetch_add(1);
        // Paced so that a few passes span a measurable time and the count
        // stays small; nothing here waits for anything.
        std::this_thread::sleep_for(1ms);
        return passes.load() < limit.load();
    }
    std::atomic<int> passes{0};
    std::atomic<int> limit{1 << 30};
    std::atomic<int>* deaths_;
};

// Its readyToRun() error must surface as the wait's result, and looped shows whether a pass ran
// regardless.
struct FailsToStart : public Thread {
    status_t readyToRun() override { return ERR_BAD_VALUE; }
    bool threadLoop() override {
        looped.store(true);
        return false;
    }
    std::atomic<bool> looped{false};
};

// Calls the wait from inside its own pass. The refusal sets no exit request, so it is the false
// returned afterwards that ends the loop.
struct WaitsForItself : public Thread {
    bool threadLoop() override {
        result.store(requestExitAndWait());
        return false;
    }
    std::atomic<status_t> result{OK};
};

}  // namespace

TEST(Thread, RunTwiceIsRefusedWhileRunning) {
    sp<Counter> t = new Counter;
    ASSERT_EQ(t->run("counter"), OK);
    EXPECT_EQ(t->run("counter"), ERR_INVALID_OPERATION);
    // More than two passes prove that the refused second run() did not disturb the loop already
    // going.
    EXPECT_TRUE(brevalt::waitUntil([&] { return t->passes.load() > 2; }));
    EXPECT_EQ(t->requestExitAndWait(), OK);
    EXPECT_FALSE(t->isRunning());
    int passes = t->passes.load();
    // Five passes' time: a loop still running after the wait would have
    // counted on. No event marks a pass that never comes.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(t->passes.load(), passes) << "no pass after the wait returned";

    ASSERT_EQ(t->run("again"), OK) << "a thread runs again after its loop ended";
    // passes was not reset, so the limit is set relative to it: with 7 passes counted the limit
    // becomes 9, and the pass that reaches 9 returns false. If the loop counts on between the load
    // and the store, its next comparison still ends it.
    t->limit.store(t->passes.load() + 2);
    EXPECT_EQ(t->join(), OK);
    EXPECT_FALSE(t->isRunning());
}

TEST(Thread, FailingReadyToRunNeverLoopsAndIsReported) {
    sp<FailsToStart> t = new FailsToStart;
    ASSERT_EQ(t->run("fails"), OK);
    // The result is the same whether the loop has already ended or not, since mStatus is kept
    // after the end.
    EXPECT_EQ(t->requestExitAndWait(), ERR_BAD_VALUE);
    EXPECT_FALSE(t->looped.load());
}

TEST(Thread, ExitRequestedBeforeTheFirstPassSkipsThreadLoop) {
    // run() clears a request made before it, so ask from readyToRun, before the first pass.
    struct Early : public Thread {
        status_t readyToRun() override {
            requestExit();
            return OK;
        }
        bool threadLoop() override {
            looped.store(true);
            // Returning true means that a pass run by mistake would not end the loop by its
            // result; only the exit request can.
            return true;
        }
        std::atomic<bool> looped{false};
    };
    sp<Early> early = new Early;
    ASSERT_EQ(early->run("early"), OK);
    // join() rather than requestExitAndWait(), so that the request made in readyToRun() is the
    // only one.
    EXPECT_EQ(early->join(), OK);
    EXPECT_FALSE(early->looped.load());
}

TEST(Thread, WaitingFromTheThreadItselfIsRefused) {
    sp<WaitsForItself> t = new WaitsForItself;
    CaptureStdout();
    ASSERT_EQ(t->run("self"), OK);
    // join() gives readyToRun()'s result, so it is OK although the wait inside the pass was
    // refused; that refusal is checked through result below.
    EXPECT_EQ(t->join(), OK);
    fflush(stdout);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(t->result.load(), ERR_WOULD_BLOCK);
    EXPECT_NE(out.find("[autils.threads] Thread (this="), std::string::npos) << out;
    EXPECT_NE(out.find("don't call waitForExit() from this Thread object's thread. It's a "
                       "guaranteed deadlock!"),
              std::string::npos)
        << out;
}

TEST(Thread, DroppingTheLastOutsideReferenceEndsTheLoopAndDeletesOnItsThread) {
    std::atomic<int> deaths{0};
    sp<Counter> t = new Counter(&deaths);
    ASSERT_EQ(t->run("dropped"), OK);
    EXPECT_TRUE(brevalt::waitUntil([&] { return t->passes.load() > 1; }));
    // The loop may hold its own reference at this moment, in which case the object survives until
    // the current pass is over.
    t.clear();
    // Besides checking the count, this wait keeps deaths in scope until the destructor on the
    // other thread has written to it.
    EXPECT_TRUE(brevalt::waitUntil([&] { return deaths.load() == 1; }));
}

TEST(Thread, FailedCreationReportsAndLeavesTheObjectUsable) {
    sp<Counter> t = new Counter;
    CaptureStderr();
    // The priority is given only to be found in the message below; 7 has no effect on a thread.
    EXPECT_EQ(t->run("huge", 7, kImpossibleStack), ERR_UNKNOWN);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("[autils.threads] mirCreateRawThreadEtc failed (entry="), std::string::npos)
        << err;
    EXPECT_NE(err.find("(threadPriority=7)"), std::string::npos) << err;
    EXPECT_FALSE(t->isRunning());
    // With a limit of 2 the first pass returns true (1 < 2) and the second false, so join()
    // returns without an exit request.
    t->limit.store(2);
    ASSERT_EQ(t->run("normal"), OK);
    EXPECT_EQ(t->join(), OK);
}

TEST(Thread, FailedCreationOfAnUnheldThreadFreesItAfterUnlocking) {
    std::atomic<int> deaths{0};
    Counter* unheld = new Counter(&deaths);  // only run()'s own reference holds it
    CaptureStderr();
    // run() drops the only reference on its way out, so unheld dangles from here on and only
    // deaths may be looked at.
    EXPECT_EQ(unheld->run("huge", 0, kImpossibleStack), ERR_UNKNOWN);
    GetCapturedStderr();
    EXPECT_EQ(deaths.load(), 1);
}

TEST(LoopThread, AFailedCheckEndsTestsButOnlyLogsInTheShippedPrograms) {
    EXPECT_TRUE(failedLoopChecksEndProgram()) << "this is a test program";
    // The probe is built as the bundle's programs are.
    FILE* probe = popen(LOOP_CHECK_PROBE " 2>&1", "r");
    ASSERT_NE(probe, nullptr);
    std::string out;
    char chunk[256];
    while (size_t n = fread(chunk, 1, sizeof chunk, probe)) out.append(chunk, n);
    const int status = pclose(probe);
#ifdef NDEBUG
    constexpr bool debugBuild = false;
#else
    constexpr bool debugBuild = true;  // the probe too: built in the same tree
#endif
    EXPECT_NE(out.find("probeCall called off the loop thread"), std::string::npos) << out;
    if (debugBuild) {
        EXPECT_EQ(out.find("went on"), std::string::npos) << out;
        EXPECT_NE(status, 0);
    } else {
        EXPECT_NE(out.find("went on"), std::string::npos) << out;
        EXPECT_EQ(status, 0) << out;
    }
}

TEST(RWLock, AWaitingWriterGoesBeforeNewReaders) {
    RWLock lock;
    std::shared_lock<RWLock> reader(lock);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::unique_lock<RWLock> exclusive(lock);
        written = true;
    });
    // Once the writer waits, a new reader is turned away although only readers hold
    // the lock; readers first would let it in for as long as the writer waits.
    EXPECT_TRUE(brevalt::waitUntil([&] {
        if (!lock.try_lock_shared()) return true;
        lock.unlock_shared();
        return false;
    }));
    EXPECT_FALSE(written);
    reader.unlock();
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

TEST(CondVar, TimedWaitFollowsTheInstalledClock) {
    Mutex lock;
    CondVar cond;
    ScaledClock fast(1000);
    ScopedClock installed(&fast);
    auto start = std::chrono::steady_clock::now();
    {
        Mutex::Autolock _l(lock);
        cond.waitRelative(lock, 30'000'000'000LL);  // 30 s on the clock, 30 ms of real time
    }
    // Ten seconds lies far above the 30 ms expected and well below the 30 s that an unscaled wait
    // would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(CondVar, SignalWakesAWaiter) {
    Mutex lock;
    CondVar cond;
    bool ready = false;
    std::thread waker;
    {
        // The waker can take the lock only once the wait has released it, so
        // the signal always finds a waiter.
        Mutex::Autolock _l(lock);
        waker = std::thread([&] {
            Mutex::Autolock _l(lock);
            ready = true;
            cond.signal();
        });
        while (!ready) cond.wait(lock);
    }
    waker.join();
    EXPECT_TRUE(ready);
}
