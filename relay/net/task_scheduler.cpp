/*
 * Runs delayed tasks and socket handlers from one ppoll loop. Each pass copies the handler table
 * into a poll list, sleeps no longer than the earliest task allows, calls the handlers of ready
 * sockets and then runs the due tasks. Tasks live in two maps that must change together: one
 * ordered by due time and token, which gives the running order, and one from token to due time,
 * which lets a cancel find the ordered entry. Handlers and tasks are called with no lock held, so
 * they may change either table themselves.
 */
#include "relay/net/task_scheduler.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "relay/foundation/clock.h"

namespace mirado {

// A cap of 0 would turn every wait into an immediate return and make the loop spin, so 0 and
// negative values become 20000.
TaskScheduler::TaskScheduler(int64_t maxSchedulerGranularityUs)
    : maxGranularityUs_(maxSchedulerGranularityUs > 0 ? maxSchedulerGranularityUs : 20000) {}

int64_t TaskScheduler::nowUs() {
    return GetClock().nowUs();
}

TaskToken TaskScheduler::scheduleDelayedTask(int64_t microseconds, TaskFunc* proc,
                                             void* clientData) {
    // A null proc still gets a token and a due time; its task just does nothing.
    return scheduleDelayedTask(microseconds, [proc, clientData] {
        if (proc != nullptr) proc(clientData);
    });
}

TaskToken TaskScheduler::scheduleDelayedTask(int64_t microseconds, std::function<void()> fn) {
    loopThread_.check("TaskScheduler::scheduleDelayedTask");
    const int64_t due = nowUs() + std::max<int64_t>(microseconds, 0);
    const TaskToken token = ++lastToken_;
    // The token breaks ties: of two tasks due at 5000 with tokens 7 and 8, 7 runs first.
    tasks_.emplace(DueKey{due, token}, std::move(fn));
    tasksByToken_.emplace(token, due);
    return token;
}

void TaskScheduler::unscheduleDelayedTask(TaskToken& token) {
    loopThread_.check("TaskScheduler::unscheduleDelayedTask");
    auto it = tasksByToken_.find(token);
    if (it != tasksByToken_.end()) {
        tasks_.erase(DueKey{it->second, token});
        tasksByToken_.erase(it);
    }
    token = 0;
}

void TaskScheduler::rescheduleDelayedTask(TaskToken& token, int64_t microseconds, TaskFunc* proc,
                                          void* clientData) {
    // Cancelling comes first because the next line overwrites the only token that names the old
    // task.
    unscheduleDelayedTask(token);
    token = scheduleDelayedTask(microseconds, proc, clientData);
}

void TaskScheduler::setBackgroundHandling(int socketNum, int conditionSet,
                                          BackgroundHandlerProc* handler, void* clientData) {
    if (socketNum < 0) return;
    std::lock_guard<std::mutex> lock(handlersMutex_);
    // Unknown bits go before the test for 0, so a set made up only of them switches handling off.
    conditionSet &= SOCKET_READABLE | SOCKET_WRITABLE | SOCKET_EXCEPTION;
    if (conditionSet == 0 || handler == nullptr) {
        handlers_.erase(socketNum);
        return;
    }
    // Even the same socket gets a fresh serial, so results polled for its earlier registration are
    // dropped.
    handlers_[socketNum] = Handler{conditionSet, handler, clientData, ++lastHandlerSerial_};
}

bool TaskScheduler::isHandled(int socketNum) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    return handlers_.count(socketNum) != 0;
}

void TaskScheduler::doEventLoop(const std::atomic<bool>* watchVariable) {
    const LoopThreadScope loop(loopThread_);
    while (watchVariable == nullptr || !watchVariable->load()) singleStep();
}

void TaskScheduler::singleStep(int64_t maxDelayUs) {
    loopThread_.check("TaskScheduler::singleStep");
    std::vector<pollfd> fds;
    std::vector<uint64_t> serials;
    std::unique_lock<std::mutex> lock(handlersMutex_);
    fds.reserve(handlers_.size());
    serials.reserve(handlers_.size());
    for (const auto& [fd, handler] : handlers_) {
        short events = 0;
        if (handler.conditionSet & SOCKET_READABLE) events |= POLLIN;
        if (handler.conditionSet & SOCKET_WRITABLE) events |= POLLOUT;
        if (handler.conditionSet & SOCKET_EXCEPTION) events |= POLLPRI;
        fds.push_back(pollfd{fd, events, 0});
        serials.push_back(handler.serial);
    }
    // Released before the sleep, so another thread can switch a handler off meanwhile.
    lock.unlock();

    int64_t waitUs = maxGranularityUs_;
    if (maxDelayUs > 0) waitUs = std::min(waitUs, maxDelayUs);
    // With a cap of 20000, a task due in 3000 gives 3000; one overdue by 500 gives -500, raised to
    // 0 below.
    if (!tasks_.empty()) waitUs = std::min(waitUs, tasks_.begin()->first.first - nowUs());
    waitUs = std::max<int64_t>(waitUs, 0);
    const int64_t waitNs = GetClock().realWaitNs(waitUs * 1000);
    timespec timeout{static_cast<time_t>(waitNs / 1000000000),
                     static_cast<long>(waitNs % 1000000000)};

    int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    // An interrupted or failed wait skips the handlers, but due tasks still run.
    if (ready > 0) runReadyHandlers(fds, serials);
    runDueTasks();
}

void TaskScheduler::runReadyHandlers(const std::vector<pollfd>& fds,
                                     const std::vector<uint64_t>& serials) {
    for (size_t i = 0; i < fds.size(); ++i) {
        const short revents = fds[i].revents;
        if (revents == 0) continue;
        // A handler run earlier in this pass may have switched this socket
        // off or handed its number to a new socket: only the registration
        // that was polled gets the result.
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(handlersMutex_);
            auto it = handlers_.find(fds[i].fd);
            if (it == handlers_.end() || it->second.serial != serials[i]) continue;
            handler = it->second;
        }
        int mask = 0;
        // poll reports hang-up and error states without being asked for them.
        if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) mask |= SOCKET_READABLE;
        if (revents & POLLOUT) mask |= SOCKET_WRITABLE;
        if (revents & (POLLPRI | POLLERR | POLLNVAL)) mask |= SOCKET_EXCEPTION;
        mask &= handler.conditionSet;
        if (mask != 0) handler.proc(handler.clientData, mask);
    }
}

void TaskScheduler::runDueTasks() {
    // Only tasks due when this pass began run in it: a task scheduled by one
    // of them (even with no delay) waits for the next pass, so a task that
    // reschedules itself cannot starve the sockets.
    const int64_t now = nowUs();
    std::vector<DueKey> due;
    for (auto it = tasks_.begin(); it != tasks_.end() && it->first.first <= now; ++it) {
        due.push_back(it->first);
    }
    for (const DueKey& key : due) {
        auto it = tasks_.find(key);
        if (it == tasks_.end()) continue;  // cancelled by a task before it
        std::function<void()> fn = std::move(it->second);
        // Both entries go before the call, so a task that cancels its own token finds nothing.
        tasksByToken_.erase(key.second);
        tasks_.erase(it);
        fn();
    }
}

}  // namespace mirado
