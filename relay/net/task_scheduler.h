// TaskScheduler: the network thread's scheduler. It runs delayed tasks and
// background socket handlers from one loop built on poll(2) and the
// relay's monotonic clock (the foundation's clock seam, so tests may run
// its periods faster).
//
// Everything here belongs to the loop thread: create the scheduler anywhere,
// but call its operations only on the thread that runs doEventLoop (or, in
// tests, the one thread that drives singleStep). While doEventLoop runs,
// checked builds (loop_thread.h) abort a delayed-task operation or a
// singleStep called from another thread. Other threads reach the
// loop only through MyUsageEnvironment's posting operations. The one
// exception is switching background handling off, which a connection closed
// on another thread does: the handler table has a lock of its own, and a
// socket that never had a handler is not touched.
//
// Delayed tasks: each schedule returns a unique non-zero token; tasks due at
// the same time run in the order they were scheduled. Unscheduling clears the
// caller's token variable; unscheduling a token that has already fired (or
// 0) does nothing.
//
// Background handling is level-triggered: a handler is called on every pass
// while its socket is ready for one of the conditions it asked for. A closed
// or hung-up peer reports the socket readable, so the handler's read sees it.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "relay/foundation/loop_thread.h"

namespace mirado {

using TaskToken = uint64_t;
using TaskFunc = void(void* clientData);
using BackgroundHandlerProc = void(void* clientData, int mask);

// Condition bits of background handling (masks and handler arguments).
enum : int {
    SOCKET_READABLE = 2,
    SOCKET_WRITABLE = 4,
    SOCKET_EXCEPTION = 8,
};

class TaskScheduler {
  public:
    // maxSchedulerGranularityUs caps one sleep of the loop, which is also
    // how quickly doEventLoop notices its watch variable.
    explicit TaskScheduler(int64_t maxSchedulerGranularityUs = 20000);
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;

    // Runs proc(clientData) once, no earlier than microseconds from now
    // (negative counts as 0). Returns the task's token.
    TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc, void* clientData);
    TaskToken scheduleDelayedTask(int64_t microseconds, std::function<void()> fn);

    // Cancels the task named by token (if it has not run) and sets token to 0.
    void unscheduleDelayedTask(TaskToken& token);

    // Cancels token's task and schedules proc anew; token gets the new token.
    void rescheduleDelayedTask(TaskToken& token, int64_t microseconds, TaskFunc* proc,
                               void* clientData);

    // Calls handler(clientData, readyMask) whenever socketNum is ready for one
    // of the conditions in conditionSet. A conditionSet of 0 or a null handler
    // switches handling of socketNum off. Replaces an earlier setting.
    void setBackgroundHandling(int socketNum, int conditionSet, BackgroundHandlerProc* handler,
                               void* clientData);
    // Switching off a socket that has no handler does nothing.
    void disableBackgroundHandling(int socketNum) {
        setBackgroundHandling(socketNum, 0, nullptr, nullptr);
    }

    // Runs passes until *watchVariable is true (checked before every pass;
    // any thread may set it). A null watch variable runs for ever.
    void doEventLoop(const std::atomic<bool>* watchVariable);

    // One pass: waits for sockets at most until the next delayed task, the
    // granularity or maxDelayUs (when above 0), whichever is first, then runs
    // the ready handlers and the due tasks.
    void singleStep(int64_t maxDelayUs = 0);

    // Microseconds of the relay's monotonic clock.
    static int64_t nowUs();

    size_t delayedTaskCount() const { return tasksByToken_.size(); }
    bool isHandled(int socketNum);

  private:
    struct Handler {
        int conditionSet = 0;
        BackgroundHandlerProc* proc = nullptr;
        void* clientData = nullptr;
        uint64_t serial = 0;
    };
    using DueKey = std::pair<int64_t, TaskToken>;

    void runDueTasks();
    void runReadyHandlers(const std::vector<pollfd>& fds, const std::vector<uint64_t>& serials);

    const int64_t maxGranularityUs_;
    TaskToken lastToken_ = 0;
    uint64_t lastHandlerSerial_ = 0;
    std::map<DueKey, std::function<void()>> tasks_;
    std::unordered_map<TaskToken, int64_t> tasksByToken_;
    std::mutex handlersMutex_;
    std::map<int, Handler> handlers_;
    LoopThread loopThread_;
};

}  // namespace mirado
