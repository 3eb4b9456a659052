/*
 * Exercises the scheduler through its public calls, mostly by stepping single passes on the test's
 * own thread; where the stop flag or the thread check matters, the real loop runs instead. Tasks
 * and handlers leave their traces in local variables, which the test compares after a known number
 * of passes or once stepUntil sees its condition met. Socket pairs supply real readiness: a write
 * to one end makes the other readable. Minimum delays are checked exactly, while upper time limits
 * are loose so that a slow machine does not fail them.
 */
#include "relay/net/task_scheduler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace mirado {
namespace {

// Drives passes until done() or a generous deadline.
template <typename Pred>
bool stepUntil(TaskScheduler& scheduler, Pred done, int64_t limitUs = 5000000) {
    const int64_t end = TaskScheduler::nowUs() + limitUs;
    // The condition is tested before the deadline, so a result produced by the last pass still
    // counts.
    while (!done()) {
        if (TaskScheduler::nowUs() > end) return false;
        scheduler.singleStep();
    }
    return true;
}

TEST(TaskScheduler, DelayedTasksRunByDueTimeThenBySchedulingOrder) {
    TaskScheduler scheduler(1000);
    std::string order;
    // Scheduled first but due last, which shows that due time outranks scheduling order; a and b
    // have the same delay and show the order of scheduling.
    scheduler.scheduleDelayedTask(30000, [&] { order += 'c'; });
    scheduler.scheduleDelayedTask(0, [&] { order += 'a'; });
    scheduler.scheduleDelayedTask(0, [&] { order += 'b'; });
    scheduler.scheduleDelayedTask(10000, [&] { order += 'x'; });
    ASSERT_TRUE(stepUntil(scheduler, [&] { return order.size() == 4; }));
    EXPECT_EQ(order, "abxc");
    EXPECT_EQ(scheduler.delayedTaskCount(), 0u);
}

TEST(TaskScheduler, TaskWaitsAtLeastItsDelay) {
    TaskScheduler scheduler(1000);
    int64_t ranAt = 0;
    const int64_t start = TaskScheduler::nowUs();
    // The start is read before scheduling, so the measured span can only be longer than the task's
    // own delay.
    scheduler.scheduleDelayedTask(50000, [&] { ranAt = TaskScheduler::nowUs(); });
    ASSERT_TRUE(stepUntil(scheduler, [&] { return ranAt != 0; }));
    EXPECT_GE(ranAt - start, 50000);
}

TEST(TaskScheduler, TokensAreUniqueAndNonZeroAndCancelling) {
    TaskScheduler scheduler(1000);
    int ran = 0;
    TaskToken a = scheduler.scheduleDelayedTask(0, [&] { ran |= 1; });
    TaskToken b = scheduler.scheduleDelayedTask(0, [&] { ran |= 2; });
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    scheduler.unscheduleDelayedTask(b);
    EXPECT_EQ(b, 0u);
    // Both delays were 0, so one pass is enough to run whatever is left; ran would be 3 if b had
    // not been cancelled.
    scheduler.singleStep();
    EXPECT_EQ(ran, 1);
    // a has fired: cancelling it, twice, or a zero token is harmless and
    // touches no other task.
    int later = 0;
    // A live task that the stale cancels below must leave alone. Tokens are not reused: a was 1
    // and b was 2, so this one is 3.
    TaskToken c = scheduler.scheduleDelayedTask(20000, [&] { later = 1; });
    TaskToken firedAgain = a;
    scheduler.unscheduleDelayedTask(a);
    scheduler.unscheduleDelayedTask(firedAgain);
    TaskToken zero = 0;
    scheduler.unscheduleDelayedTask(zero);
    EXPECT_EQ(a, 0u);
    ASSERT_TRUE(stepUntil(scheduler, [&] { return later == 1; }));
    EXPECT_NE(c, 0u);
}

TEST(TaskScheduler, TaskMayCancelALaterDueTaskOfTheSamePass) {
    TaskScheduler scheduler(1000);
    TaskToken second = 0;
    bool secondRan = false;
    // The lambda reads second by reference when it runs, after the next statement has filled it
    // in. Both tasks can already be on the pass's due list by then, so this covers the repeated
    // look-up before each call.
    scheduler.scheduleDelayedTask(0, [&] { scheduler.unscheduleDelayedTask(second); });
    second = scheduler.scheduleDelayedTask(0, [&] { secondRan = true; });
    scheduler.singleStep();
    scheduler.singleStep();
    EXPECT_FALSE(secondRan);
}

TEST(TaskScheduler, SelfReschedulingTaskDoesNotStarveTheLoop) {
    TaskScheduler scheduler(1000);
    int passes = 0;
    // Each run queues a copy of itself with no delay. The due list is fixed before any task runs,
    // so the copy waits for the next pass and the count rises by exactly one per step.
    std::function<void()> again = [&] {
        ++passes;
        scheduler.scheduleDelayedTask(0, again);
    };
    scheduler.scheduleDelayedTask(0, again);
    scheduler.singleStep();
    EXPECT_EQ(passes, 1);
    scheduler.singleStep();
    EXPECT_EQ(passes, 2);
}

TEST(TaskScheduler, RescheduleReplacesTheToken) {
    TaskScheduler scheduler(1000);
    static int fired;
    fired = 0;
    // It captures nothing, so it converts to a plain TaskFunc pointer; the counter reaches it
    // through clientData.
    auto proc = [](void* p) { *static_cast<int*>(p) += 1; };
    TaskToken token = scheduler.scheduleDelayedTask(0, proc, &fired);
    TaskToken old = token;
    scheduler.rescheduleDelayedTask(token, 10000, proc, &fired);
    EXPECT_NE(token, old);
    // A count of 2 would mean that the old task was still queued beside the new one.
    EXPECT_EQ(scheduler.delayedTaskCount(), 1u);
    ASSERT_TRUE(stepUntil(scheduler, [&] { return fired == 1; }));
    scheduler.singleStep();
    EXPECT_EQ(fired, 1);
}

struct SocketProbe {
    TaskScheduler* scheduler = nullptr;
    int fd = -1;
    std::vector<int> masks;
    bool readOnCall = false;
};

void probeHandler(void* clientData, int mask) {
    auto* probe = static_cast<SocketProbe*>(clientData);
    probe->masks.push_back(mask);
    // Left unread, the byte keeps the socket ready and the handler is called again on the next
    // pass; reading it ends the calls.
    if (probe->readOnCall) {
        char buf[16];
        (void)!read(probe->fd, buf, sizeof buf);
    }
}

TEST(TaskScheduler, BackgroundHandlingIsLevelTriggered) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TaskScheduler scheduler(1000);
    SocketProbe probe{&scheduler, pair[0], {}, false};
    // Two conditions are asked for but only readability occurs, so the masks checked below must
    // hold that one bit.
    scheduler.setBackgroundHandling(pair[0], SOCKET_READABLE | SOCKET_EXCEPTION, probeHandler,
                                    &probe);
    // The scheduler's cap of 1000 is below the 2000 given here, so the smaller value limits the
    // wait.
    scheduler.singleStep(2000);
    EXPECT_TRUE(probe.masks.empty());  // nothing to read yet
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    scheduler.singleStep();
    scheduler.singleStep();
    ASSERT_EQ(probe.masks.size(), 2u);  // still unread: reported again
    EXPECT_EQ(probe.masks[0], SOCKET_READABLE);
    // The third call consumes the byte, so the fourth pass finds nothing and the total stays at 3.
    probe.readOnCall = true;
    scheduler.singleStep();
    scheduler.singleStep(2000);
    EXPECT_EQ(probe.masks.size(), 3u);

    // Writable only when asked for; the closed peer shows up as readable.
    probe.masks.clear();
    probe.readOnCall = false;
    // Replaces the earlier setting. The send buffer has room, so the socket is writable at once.
    scheduler.setBackgroundHandling(pair[0], SOCKET_WRITABLE, probeHandler, &probe);
    scheduler.singleStep();
    ASSERT_EQ(probe.masks.size(), 1u);
    EXPECT_EQ(probe.masks[0], SOCKET_WRITABLE);
    probe.masks.clear();
    close(pair[1]);
    scheduler.setBackgroundHandling(pair[0], SOCKET_READABLE, probeHandler, &probe);
    scheduler.singleStep();
    ASSERT_EQ(probe.masks.size(), 1u);
    EXPECT_EQ(probe.masks[0], SOCKET_READABLE);

    scheduler.disableBackgroundHandling(pair[0]);
    EXPECT_FALSE(scheduler.isHandled(pair[0]));
    scheduler.disableBackgroundHandling(12345);  // never handled: nothing happens
    // The closed peer would keep this socket readable, so an empty list proves that handling is
    // off and not merely that nothing happened.
    probe.masks.clear();
    scheduler.singleStep(2000);
    EXPECT_TRUE(probe.masks.empty());
    close(pair[0]);
}

// Each handler switches off the other's socket, so whichever runs first silences the second.
struct SwitchOff {
    TaskScheduler* scheduler;
    int other;
    int calls = 0;
};

TEST(TaskScheduler, HandlerSwitchedOffInThePassIsNotCalled) {
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, b), 0);
    TaskScheduler scheduler(1000);
    SwitchOff first{&scheduler, b[0]}, second{&scheduler, a[0]};
    auto handler = [](void* data, int) {
        auto* s = static_cast<SwitchOff*>(data);
        ++s->calls;
        s->scheduler->disableBackgroundHandling(s->other);
    };
    scheduler.setBackgroundHandling(a[0], SOCKET_READABLE, handler, &first);
    scheduler.setBackgroundHandling(b[0], SOCKET_READABLE, handler, &second);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    scheduler.singleStep();
    // Both sockets are ready in the same poll. The sum is checked because the lower descriptor is
    // served first, and the test does not assume which one that is.
    EXPECT_EQ(first.calls + second.calls, 1);
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(TaskScheduler, EventLoopRunsUntilTheWatchVariableIsSet) {
    TaskScheduler scheduler(20000);
    std::atomic<bool> stop{false};
    int ticks = 0;
    std::function<void()> tick = [&] {
        // The third tick sets the flag and schedules nothing more; the loop sees the flag before
        // starting another pass.
        if (++ticks == 3) {
            stop = true;
            return;
        }
        scheduler.scheduleDelayedTask(1000, tick);
    };
    scheduler.scheduleDelayedTask(0, tick);
    scheduler.doEventLoop(&stop);
    EXPECT_EQ(ticks, 3);

    // Set from another thread with nothing scheduled: noticed within the cap.
    // It is set once the loop has run its one task, so the loop is waiting.
    std::atomic<bool> stopFromOutside{false};
    std::promise<void> looping;
    scheduler.scheduleDelayedTask(0, [&] { looping.set_value(); });
    std::thread setter([&] {
        looping.get_future().wait();
        stopFromOutside = true;
    });
    const int64_t start = TaskScheduler::nowUs();
    scheduler.doEventLoop(&stopFromOutside);
    setter.join();
    // The cap is 20000, so three seconds leaves ample room for thread start-up.
    EXPECT_LT(TaskScheduler::nowUs() - start, 3000000);
}

TEST(TaskScheduler, OneSleepIsCappedByTheGranularity) {
    TaskScheduler scheduler(5000);
    // Due in ten seconds: without the cap, the single pass would sleep until then and miss the
    // two-second limit.
    scheduler.scheduleDelayedTask(10000000, [] {});
    const int64_t start = TaskScheduler::nowUs();
    scheduler.singleStep();
    EXPECT_LT(TaskScheduler::nowUs() - start, 2000000);
}

// select() is limited to descriptors below 1024 by its fixed-size set; poll has no such limit.
TEST(TaskScheduler, HandlesDescriptorsAbove1024) {
    std::vector<int> spare;
    int pair[2] = {-1, -1};
    while (true) {
        int fd = dup(0 <= STDERR_FILENO ? STDERR_FILENO : 2);
        if (fd < 0) GTEST_SKIP() << "descriptor limit below 1100";
        // dup returns the lowest free number, so reaching 1101 means that all below it are taken.
        // Closing just that one leaves the pair to be opened above the limit.
        if (fd > 1100) {
            close(fd);
            break;
        }
        spare.push_back(fd);
    }
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    ASSERT_GT(pair[0], 1024);
    TaskScheduler scheduler(1000);
    SocketProbe probe{&scheduler, pair[0], {}, true};
    scheduler.setBackgroundHandling(pair[0], SOCKET_READABLE, probeHandler, &probe);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    scheduler.singleStep();
    EXPECT_EQ(probe.masks.size(), 1u);
    close(pair[0]);
    close(pair[1]);
    for (int fd : spare) close(fd);
}

// The loop's own thread and the time before and after the loop may schedule;
// a call from another thread while the loop runs aborts in checked builds.
TEST(TaskSchedulerDeathTest, ALoopOnlyCallFromAnotherThreadFailsLoudly) {
    if (!kLoopThreadChecks) GTEST_SKIP() << "loop-thread checks are compiled out";
    // This style starts the child by running the test binary again, which suits a process that
    // already has a second thread; a plain fork would copy only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* operation;
        void (*call)(TaskScheduler&);
    } cases[] = {
        {"scheduleDelayedTask", [](TaskScheduler& s) { s.scheduleDelayedTask(1000, [] {}); }},
        {"unscheduleDelayedTask",
         [](TaskScheduler& s) {
             // No such task needs to exist, because the thread check comes before the look-up.
             TaskToken token = 1;
             s.unscheduleDelayedTask(token);
         }},
        {"singleStep", [](TaskScheduler& s) { s.singleStep(1); }},
    };
    for (const auto& c : cases) {
        // A new scheduler for each case, so no loop has run on it yet.
        TaskScheduler scheduler;
        std::atomic<bool> stop{false}, running{false};
        // Before the loop runs, and on the loop itself: allowed.
        scheduler.scheduleDelayedTask(
            0, [&] { scheduler.scheduleDelayedTask(0, [&] { running = true; }); });
        // The flag is set by a task that another task scheduled, so once it is true the loop has
        // started and has itself scheduled successfully.
        std::thread loop([&] { scheduler.doEventLoop(&stop); });
        while (!running.load()) std::this_thread::yield();
        // Only the child process aborts. The loop in this process goes on running, so it must
        // still be stopped and joined.
        EXPECT_DEATH(c.call(scheduler), std::string(c.operation) + " called off the loop thread");
        stop = true;
        loop.join();
        // After the loop ended, the owner may clean up from any thread.
        TaskToken after = scheduler.scheduleDelayedTask(0, [] {});
        scheduler.unscheduleDelayedTask(after);
        EXPECT_EQ(after, 0u);
    }
}

}  // namespace
}  // namespace mirado
