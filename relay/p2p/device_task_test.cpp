// A device task's completion runs on the loop thread with its result, and
// only for a task with a type and a procedure; the location handler takes
// none.
#include "relay/p2p/device_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "relay/net/test_support/test_loop.h"
#include "relay/net/zelwire/tevo_lbs_handler.h"

namespace mirado {
namespace {

std::atomic<int> gResult{-100};
std::atomic<int> gCalls{0};
std::thread::id gThread;

void record(int result, sp<DeviceTask> task) {
    gResult = result;
    gThread = std::this_thread::get_id();
    EXPECT_STREQ(task->getDevId(), "task-device");
    ++gCalls;
}

TEST(DeviceTask, TheCompletionRunsOnTheLoopWithTheResult) {
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    TestLoop loop(env);
    sp<DeviceTask> task = new DeviceTask(TASK_TYPE_DEVICE, TevoDevice::Create("task-device"), 5);
    EXPECT_EQ(task->getState(), TASK_STATE_CREATED);
    EXPECT_EQ(task->Id(), 5u);
    task->setCallback(&record, nullptr, nullptr);
    ASSERT_TRUE(task->postTaskDone(env, 42));
    ASSERT_TRUE(waitUntil([] { return gCalls.load() == 1; }));
    EXPECT_EQ(gResult.load(), 42);
    EXPECT_EQ(gThread, loop.id());

    // No type: the result is kept, the procedure not called.
    sp<DeviceTask> untyped = new DeviceTask(TASK_TYPE_NONE, nullptr, 6);
    untyped->setCallback(&record, nullptr, nullptr);
    ASSERT_TRUE(untyped->postTaskDone(env, 7));
    ASSERT_TRUE(task->postTaskDone(env, 43));  // runs after the untyped one
    ASSERT_TRUE(waitUntil([] { return gCalls.load() == 2; }));
    EXPECT_EQ(gResult.load(), 43);
    EXPECT_EQ(untyped->getResult(), 7);
    loop.join();
    EXPECT_FALSE(task->postTaskDone(env, 1));  // a stopped loop refuses
}

TEST(DeviceTask, TheLocationHandlerTakesNoDeviceWork) {
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    TestLoop loop(env);
    const int before = gCalls.load();
    sp<DeviceTask> task = new DeviceTask(TASK_TYPE_DEVICE, TevoDevice::Create("task-device"), 8);
    task->setCallback(&record, nullptr, nullptr);
    task->setResult(-3);
    loop.run([&] {
        sp<TevoLBSHandler> handler = new TevoLBSHandler(nullptr, nullptr, 9);
        EXPECT_EQ(handler->doTask(task, 0), 0);
        EXPECT_EQ(handler->doTask(nullptr, 1), 0);
    });
    // Neither completed nor changed: a completion posted would run before this.
    loop.run([] {});
    EXPECT_EQ(gCalls.load(), before);
    EXPECT_EQ(task->getResult(), -3);
    EXPECT_EQ(task->getState(), TASK_STATE_CREATED);
    loop.join();
}

}  // namespace
}  // namespace mirado
