#include "relay/net/usage_environment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/foundation/clock.h"
#include "relay/net/test_support/test_loop.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;

// Adds one to a counter owned by the test when its last reference goes, so the counter must
// outlive every reference, including those the environment holds.
class Probe : public RefBase {
  public:
    explicit Probe(std::atomic<int>* destroyed) : destroyed_(destroyed) {}

  protected:
    ~Probe() override { ++*destroyed_; }

  private:
    // Atomic because the last reference may be released on the loop thread while the test thread
    // polls the count.
    std::atomic<int>* destroyed_;
};

// Log shared by the loop thread and the test thread. Entry i of threads belongs to entry i of
// calls, since both are appended under one lock. Poll with size(), which locks; the tests read the
// vectors directly only when no further call is expected.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(what);
        threads.push_back(std::this_thread::get_id());
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

// Set only between SetUp and TearDown; a recording function run outside that window would
// dereference null. The EnvironmentStart test has no fixture and therefore posts an empty lambda.
Recorder* gRecorder = nullptr;

void recordProc(void* data) {
    gRecorder->add(static_cast<const char*>(data));
}
void recordPair(void* a, void* b) {
    gRecorder->add(std::string(static_cast<const char*>(a)) + static_cast<const char*>(b));
}
// The text shows which references arrived non-null: two give "refsab", the first alone gives
// "refsa".
void recordRefs(const sp<RefBase>& a, const sp<RefBase>& b) {
    gRecorder->add(std::string("refs") + (a != nullptr ? "a" : "") + (b != nullptr ? "b" : ""));
}

// Runs two passes of env's loop on this thread, after the loop's own thread
// has ended: whatever is still queued, or due on the clock as it stands,
// runs in them.
void runPassesHere(const sp<MyUsageEnvironment>& env) {
    for (int pass = 0; pass < 2; ++pass) env->taskScheduler().singleStep(1000);
}

// fcntl returns -1 for a number that is not open, and each comparison adds 0 or 1. Descriptors
// numbered 4096 or higher are not counted.
size_t openDescriptorCount() {
    size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
}

// The descriptors open now, in ascending order.
std::vector<int> openDescriptors() {
    std::vector<int> fds;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
    }
    return fds;
}

class EnvironmentTest : public testing::Test {
  protected:
    void SetUp() override { gRecorder = &recorder; }
    void TearDown() override { gRecorder = nullptr; }
    Recorder recorder;
};

TEST_F(EnvironmentTest, PostsBeforeStartOrAfterStopAreRefusedAndReleaseTheirArguments) {
    ManualClock clock(GetClock().nowUs());
    ScopedClock scoped(&clock);
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    std::atomic<int> destroyed{0};
    {
        sp<RefBase> a = new Probe(&destroyed);
        EXPECT_EQ(env->triggerTask2_l(recordRefs, a, nullptr), nullptr);
        EXPECT_EQ(env->triggerTask_l(recordProc, (void*)"x"), nullptr);
    }
    EXPECT_EQ(destroyed, 1);
    ASSERT_EQ(env->start(), 0);
    const size_t descriptorsAfterStart = openDescriptorCount();
    ASSERT_EQ(env->start(), 0);
    EXPECT_EQ(openDescriptorCount(), descriptorsAfterStart) << "second start: still one pair";
    EXPECT_TRUE(env->isStarted());
    env->stop();
    {
        sp<RefBase> a = new Probe(&destroyed);
        EXPECT_EQ(env->triggerTask3_l(1000, recordRefs, a, nullptr), nullptr);
    }
    EXPECT_EQ(destroyed, 2);
    TestLoop loop(env, false);
    loop.join();
    clock.advanceUs(1'000'000);  // past the refused call's delay
    runPassesHere(env);
    EXPECT_EQ(recorder.size(), 0u);
}

TEST_F(EnvironmentTest, PostsFromThreeThreadsRunInAppendOrderOnTheLoopThread) {
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    ASSERT_EQ(env->start(), 0);
    // Appended in a known order from three threads before the loop runs.
    static const char* names[] = {"t0", "t1", "t2"};
    // Joining each thread before the next one starts is what fixes the append order; without it
    // the three posts could land in any order.
    for (int i = 0; i < 3; ++i) {
        std::thread([&env, i] {
            EXPECT_NE(env->triggerTask_l(recordProc, (void*)names[i]), nullptr);
        }).join();
    }
    // No loop is running yet, so all three tasks must still be in the queue.
    EXPECT_EQ(env->queuedTaskCount(), 3u);
    TestLoop loop(env, false);
    ASSERT_TRUE(waitUntil([&] { return recorder.size() == 3; }));
    loop.join();
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"t0", "t1", "t2"}));
    for (auto id : recorder.threads) EXPECT_EQ(id, loop.id());
}

TEST_F(EnvironmentTest, ConcurrentPostersAllRunAndEachKeepsItsOrder) {
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    ASSERT_EQ(env->start(), 0);
    TestLoop loop(env, false);
    static const char* digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&env, t] {
            for (int i = 0; i < 10; ++i) {
                // Each record is the poster's digit followed by its sequence digit, so the seventh
                // post of poster 2 is logged as "26".
                env->triggerTask0_l(recordPair, (void*)digits[t], (void*)digits[i]);
            }
        });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(waitUntil([&] { return recorder.size() == 40; }));
    loop.join();
    // The posters interleave freely, so each one's records are checked apart. Strictly rising
    // digits allow at most ten records per poster, and 40 records from four posters then mean that
    // none was lost or run twice.
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (const std::string& c : recorder.calls) {
            if (c[0] - '0' != t) continue;
            EXPECT_GT(c[1] - '0', last);
            last = c[1] - '0';
        }
        EXPECT_EQ(last, 9);
    }
}

TEST_F(EnvironmentTest, DelayedReferenceCallKeepsItsArgumentsUntilItHasRun) {
    ManualClock clock;
    ScopedClock scoped(&clock);
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    ASSERT_EQ(env->start(), 0);
    TestLoop loop(env, false);
    std::atomic<int> destroyed{0};
    env->triggerTask3_l(200000, recordRefs, new Probe(&destroyed), new Probe(&destroyed));
    // The clock may move only after the loop has taken the post and scheduled it. If it moved
    // earlier, the 200,000 microseconds would be counted from the later time and the call would
    // not be due when expected.
    ASSERT_TRUE(waitUntil([&] { return env->delayedCallCount() == 1; }));
    EXPECT_EQ(destroyed, 0);  // the poster dropped them at once
    // One microsecond short of the delay; finishing a pass then gives the loop the chance to run
    // the call too early.
    clock.advanceUs(199999);
    loop.finishPass();
    EXPECT_EQ(destroyed, 0) << "ran before its delay";
    EXPECT_EQ(env->delayedCallCount(), 1u);
    clock.advanceUs(1);
    // Waits for the destructions rather than the record: the references are held until the call
    // has run, so once both are gone the record is already in place.
    ASSERT_TRUE(waitUntil([&] { return destroyed == 2; }));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"refsab"}));
    EXPECT_EQ(env->delayedCallCount(), 0u);
}

TEST_F(EnvironmentTest, StopDropsWaitingDelayedCallsAndQueuedTasks) {
    ManualClock clock(GetClock().nowUs());
    ScopedClock scoped(&clock);
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    ASSERT_EQ(env->start(), 0);
    TestLoop loop(env, false);
    std::atomic<int> destroyed{0};
    env->triggerTask3_l(150000, recordRefs, new Probe(&destroyed), nullptr);
    // Makes sure the loop has moved the post from the queue to the waiting delayed calls, so that
    // stop() has to drop it from there.
    ASSERT_TRUE(waitUntil([&] { return env->delayedCallCount() == 1; }));
    env->stop();
    EXPECT_EQ(destroyed, 1);  // freed by stop(), not leaked or kept
    loop.join();
    clock.advanceUs(1'000'000);  // past its delay
    runPassesHere(env);
    EXPECT_EQ(recorder.size(), 0u);  // and the call never runs
    EXPECT_EQ(env->triggerTask_l(recordProc, (void*)"late"), nullptr);
}

TEST_F(EnvironmentTest, DelayedTaskTokensAreWrittenAndCancelledByPosts) {
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    ASSERT_EQ(env->start(), 0);
    TestLoop loop(env, false);
    // Static so that the captureless lambda below can read it. A static keeps its value if the
    // test is repeated in one process, hence the reset on the next line.
    static TaskToken token;
    token = 0;
    env->addDelayedTask2_l(token, 10000000, recordProc, (void*)"never");
    // Runs on the loop after the token was written.
    env->triggerTask_l([](void*) { gRecorder->add(token != 0 ? "token set" : "no token"); },
                       nullptr);
    // Posts run oldest first, so the token is written, then inspected, then cancelled. The
    // cancelled call was due only after ten seconds, so its absence from the log proves little by
    // itself; the cleared token is what shows that the cancellation ran.
    env->delDelayedTask_l(token);
    env->addDelayedTask_l(1000, recordProc, (void*)"soon");
    ASSERT_TRUE(waitUntil([&] { return recorder.size() == 2; }));
    // The loop thread writes the token, so it is joined before this thread reads it.
    loop.join();
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"token set", "soon"}));
}

TEST_F(EnvironmentTest, FailedWakeUpWritesDoNotLeaveTasksWaiting) {
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    ASSERT_EQ(env->start(), 0);
    // Far more posts than the wake-up socket holds before the loop reads.
    constexpr size_t kPosts = 3000;
    for (size_t i = 0; i < kPosts; ++i) env->triggerTask_l(recordProc, (void*)"p");
    TestLoop loop(env, false);
    // One task runs per wake-up, so 3,000 tasks need as many turns of the loop; the limit of 20
    // seconds leaves time for them.
    ASSERT_TRUE(waitUntil([&] { return recorder.size() == kPosts; }, 20000ms)) << recorder.size();
    EXPECT_EQ(env->queuedTaskCount(), 0u);
}

TEST_F(EnvironmentTest, LostWakeUpEndStopsTheEnvironment) {
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    const std::vector<int> before = openDescriptors();
    ASSERT_EQ(env->start(), 0);
    std::vector<int> pair;
    for (int fd : openDescriptors()) {
        if (std::find(before.begin(), before.end(), fd) == before.end()) pair.push_back(fd);
    }
    ASSERT_EQ(pair.size(), 2u);  // the write end, then the read end
    TestLoop loop(env, false);
    env->triggerTask_l(recordProc, (void*)"x");
    ASSERT_TRUE(waitUntil([&] { return recorder.size() == 1; }));
    // The loop's wake-up end is lost under it (nothing here calls stop()): the
    // descriptor now names a file that is no socket, the next read of it fails, and
    // the environment stops by itself.
    const int notASocket = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(notASocket, 0);
    ASSERT_EQ(dup2(notASocket, pair[1]), pair[1]);
    close(notASocket);
    ASSERT_TRUE(waitUntil([&] { return !env->isStarted(); }));
    EXPECT_EQ(fcntl(pair[1], F_GETFD), -1) << "the loop closed its read end";
    EXPECT_EQ(env->triggerTask_l(recordProc, (void*)"y"), nullptr);
    loop.join();
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"x"}));
}

TEST_F(EnvironmentTest, WakeUpReadThatFailsClosesTheReadEndAndStopsTheEnvironment) {
    // A closed datagram write end never makes the read end fail, so the loop
    // is handed a stream read end whose peer then goes away.
    const size_t descriptorsBefore = openDescriptorCount();
    {
        // Lives in an inner block so that the environment and its loop are gone before descriptors
        // are counted again; one left open would raise the count.
        sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
        ASSERT_EQ(env->start(), 0);
        TestLoop loop(env, false);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // Replacing the read end is reserved for the loop thread, so the call is handed to it. The
        // environment owns pair[1] from here on, and the test closes only pair[0].
        loop.run([&] { env->settingEventHandler(pair[1]); });
        EXPECT_TRUE(env->isStarted());
        close(pair[0]);  // the read end now reads end-of-file
        ASSERT_TRUE(waitUntil([&] { return !env->isStarted(); }));
        EXPECT_EQ(fcntl(pair[1], F_GETFD), -1);  // closed by the loop
        EXPECT_EQ(env->triggerTask_l(recordProc, (void*)"late"), nullptr);
        loop.join();
    }
    EXPECT_EQ(recorder.size(), 0u);
    // The read end it replaced was closed as well.
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST_F(EnvironmentTest, TaskMayPostFurtherTasks) {
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    ASSERT_EQ(env->start(), 0);
    // The lambda cannot capture and still be a plain function pointer, so it finds the environment
    // through this static, which is valid only while the local env exists.
    static sp<MyUsageEnvironment>* envForTask;
    envForTask = &env;
    TestLoop loop(env, false);
    // The inner post locks the environment's mutex on the loop thread. That mutex is not
    // recursive, so this would hang if tasks were run with it held.
    env->triggerTask_l(
        [](void*) {
            gRecorder->add("outer");
            (*envForTask)->triggerTask_l(recordProc, (void*)"inner");
        },
        nullptr);
    ASSERT_TRUE(waitUntil([&] { return recorder.size() == 2; }));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace mirado

namespace mirado {
namespace {

TEST(EnvironmentStart, FailsWhenTheWakeUpPairCannotBeMade) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor below the limit in use: socketpair has none left.
    int probe = dup(2);
    ASSERT_GE(probe, 0);
    std::vector<int> filler;
    // Only the soft limit is lowered. The hard limit stays as it was, so the saved value can be
    // put back without privileges.
    rlimit tight = saved;
    // dup returns the lowest free number, so everything below probe is in use. If 0 to 4 are open,
    // probe is 5 and the limit becomes 6: once probe is closed, 5 is the one number left, and the
    // loop below takes it.
    tight.rlim_cur = static_cast<rlim_t>(probe + 1);
    close(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = dup(2)) >= 0;) filler.push_back(fd);
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    // Kept for later instead of asserted here, because the limit applies to the whole process and
    // has to be restored before anything can end the test early.
    const int result = env->start();
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(env->isStarted());
    EXPECT_EQ(env->triggerTask_l([](void*) {}, nullptr), nullptr);
    // A failed start must not leave the environment unusable: the same object starts once
    // descriptors are available.
    EXPECT_EQ(env->start(), 0);  // descriptors back: it starts
    env->stop();
}

}  // namespace
}  // namespace mirado
