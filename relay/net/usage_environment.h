// MyUsageEnvironment: the event loop of the relay's network thread, with the
// one way other threads reach it: posting an EventTask through an operation
// whose name ends in _l. Each post queues the task and writes one wake-up
// datagram to a socket pair the loop watches; the loop runs one queued task
// per wake-up, oldest first, so a burst of posts interleaves with socket and
// timer handling.
//
// Threads: the _l operations, start(), stop() and postEvent() may be called
// from any thread; they take the environment's mutex for the whole operation
// and never hold it while a task runs (a task may post further tasks).
// taskScheduler() and everything reached through it belong to the loop
// thread. start() registers the wake-up socket with the scheduler, so call it
// before the loop runs (or on the loop thread).
//
// A stopped environment accepts no posts: each returns a null pointer and
// releases the poster's arguments at once. stop() drops every queued task and
// every delayed call still waiting (none of them runs afterwards). A wake-up
// whose write fails is remembered and made up by the loop, so no posted task
// waits for ever.
#pragma once

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "relay/foundation/ref_base.h"
#include "relay/net/task_scheduler.h"

namespace mirado {

class Connection;
class MyUsageEnvironment;

// What the loop thread does with a posted task.
enum EventType : int {
    EVENT_ENABLE_HANDLING = 1,  // background handling of connection's input socket
    EVENT_DISABLE_HANDLING = 2,
    EVENT_ADD_DELAYED_TASK = 3,   // proc(clientData) after delay, token not kept
    EVENT_ADD_DELAYED_TASK2 = 4,  // same, token written into the caller's variable
    EVENT_DEL_DELAYED_TASK = 5,   // unschedule the caller's token (and clear it)
    EVENT_TRIGGER_TASK = 6,       // proc(clientData)
    EVENT_TRIGGER_TASK2 = 7,      // refProc(a, b)
    EVENT_TRIGGER_TASK3 = 8,      // refProc(a, b) after delay, a and b held till then
    EVENT_TRIGGER_TASK0 = 9,      // pairProc(clientData, clientData2)
};

using RefTaskFunc = void(const sp<RefBase>& a, const sp<RefBase>& b);
using PairTaskFunc = void(void* clientData, void* clientData2);

// One posted piece of work. Holds strong references to its connection, a and
// b until it has run (type 8: until its delayed call has run or was dropped).
class EventTask : public RefBase {
  public:
    explicit EventTask(int type);
    EventTask(int type, TaskToken& token);
    EventTask(int type, const sp<Connection>& connection);

    MyUsageEnvironment* env = nullptr;
    sp<Connection> connection;
    sp<RefBase> a;
    sp<RefBase> b;
    void* clientData = nullptr;
    void* clientData2 = nullptr;
    BackgroundHandlerProc* handler = nullptr;
    TaskFunc* proc = nullptr;
    RefTaskFunc* refProc = nullptr;
    PairTaskFunc* pairProc = nullptr;
    TaskToken* tokenRef = nullptr;
    int64_t delayUs = 0;
    int type;
    int conditionMask = 0;

  protected:
    ~EventTask() override;
};

class MyUsageEnvironment : public RefBase {
  public:
    // A stopped environment on a scheduler whose sleeps are capped at 20 ms.
    static sp<MyUsageEnvironment> Create();

    // Creates the wake-up socket pair and starts accepting posts. Returns 0
    // (also when already started), or -1 when the socket pair cannot be
    // made (the environment then stays stopped).
    int start();
    // Stops accepting posts, closes the wake-up write end and drops every
    // queued task and waiting delayed call. Returns 0.
    int stop();
    bool isStarted();

    sp<EventTask> enableHandling_l(const sp<Connection>& connection, int mask,
                                   BackgroundHandlerProc* handler, void* clientData);
    sp<EventTask> disableHandling_l(const sp<Connection>& connection);
    sp<EventTask> addDelayedTask_l(int64_t delayUs, TaskFunc* proc, void* clientData);
    // token must stay valid until the loop has run the post (it writes it).
    sp<EventTask> addDelayedTask2_l(TaskToken& token, int64_t delayUs, TaskFunc* proc,
                                    void* clientData);
    sp<EventTask> delDelayedTask_l(TaskToken& token);
    sp<EventTask> triggerTask_l(TaskFunc* proc, void* clientData);
    sp<EventTask> triggerTask2_l(RefTaskFunc* proc, const sp<RefBase>& a, const sp<RefBase>& b);
    sp<EventTask> triggerTask3_l(int64_t delayUs, RefTaskFunc* proc, const sp<RefBase>& a,
                                 const sp<RefBase>& b);
    sp<EventTask> triggerTask0_l(PairTaskFunc* proc, void* clientData, void* clientData2);

    // Writes one wake-up carrying value without queuing a task. Returns 0.
    int postEvent(long value);
    // Takes fd as the wake-up read end (loop thread); the read end it
    // replaces is closed.
    void settingEventHandler(int fd);

    // Loop thread only.
    TaskScheduler& taskScheduler() { return *scheduler_; }

    // The address family of the latest TCP peer resolution: -1 before any,
    // then AF_INET or AF_INET6. Informational: each connection uses the
    // family of its own peer.
    int getSocketVer() const { return socketVersion_.load(); }
    void setSocketVer(int family) { socketVersion_.store(family); }

    // The calling thread's last socket error.
    int getErrno() const { return errno; }

    size_t queuedTaskCount();
    size_t delayedCallCount();

  protected:
    MyUsageEnvironment();
    ~MyUsageEnvironment() override;

  private:
    static void incomingEventHandler(void* clientData, int mask);
    static void delayedTaskHandler(MyUsageEnvironment* env, uint64_t key);
    sp<EventTask> post(const sp<EventTask>& task);
    void runOneQueued();
    void run(const sp<EventTask>& task);

    std::atomic<int> socketVersion_{-1};
    std::mutex mutex_;
    std::map<uint64_t, sp<EventTask>> delayedCalls_;
    uint64_t lastDelayedKey_ = 0;
    std::deque<sp<EventTask>> tasks_;
    size_t missedWakeups_ = 0;
    std::unique_ptr<TaskScheduler> scheduler_;
    int writeEnd_ = -1;
    int readEnd_ = -1;
    bool started_ = false;
};

}  // namespace mirado
