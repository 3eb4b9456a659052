/*
 * Hands work from other threads to the loop thread through a mutex-guarded queue and a socket
 * pair. A post queues the task and sends a datagram; the scheduler then calls
 * incomingEventHandler, which takes one task off the queue through runOneQueued and carries it out
 * in run. Calls with a delay and counted arguments also pass through delayedCalls_, where a key
 * links the scheduler's timer to the task. mutex_ guards the queue, that map, the descriptors and
 * the started flag, and it is released before a task's function is called. After stop(), a new
 * start() makes a fresh socket pair.
 */
#include "relay/net/usage_environment.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay/net/connection.h"
#include "relay/net/print_flag.h"

namespace mirado {

EventTask::EventTask(int type) : type(type) {}

// Keeps the address of the caller's variable, not a copy, so that variable must outlive the run of
// the task.
EventTask::EventTask(int type, TaskToken& token) : tokenRef(&token), type(type) {}

EventTask::EventTask(int type, const sp<Connection>& connection)
    : connection(connection), type(type) {}

EventTask::~EventTask() {
    b = nullptr;
    a = nullptr;
    connection = nullptr;
}

sp<MyUsageEnvironment> MyUsageEnvironment::Create() {
    return new MyUsageEnvironment();
}

MyUsageEnvironment::MyUsageEnvironment() : scheduler_(new TaskScheduler(20000)) {}

MyUsageEnvironment::~MyUsageEnvironment() {
    // Tasks and delayed calls go before the scheduler whose lambdas name us.
    tasks_.clear();
    delayedCalls_.clear();
    scheduler_.reset();
    if (writeEnd_ >= 0) close(writeEnd_);
    if (readEnd_ >= 0) close(readEnd_);
}

int MyUsageEnvironment::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        netLog("MyUsageEnvironment", "start, socketpair failed: %d", errno);
        return -1;
    }
    // Both ends are non-blocking, so a full socket cannot hold up a poster that has the mutex, nor
    // an empty one the loop.
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    if (readEnd_ >= 0) {
        // An earlier read end the loop has not yet seen close.
        scheduler_->disableBackgroundHandling(readEnd_);
        // Unregistered first, then closed: once closed, the number can be given to another socket.
        // The new pair was made while this end was still open, so its numbers differ from this
        // one.
        close(readEnd_);
    }
    writeEnd_ = pair[0];
    readEnd_ = pair[1];
    scheduler_->setBackgroundHandling(readEnd_, SOCKET_READABLE | SOCKET_EXCEPTION,
                                      incomingEventHandler, this);
    started_ = true;
    return 0;
}

int MyUsageEnvironment::stop() {
    std::deque<sp<EventTask>> droppedTasks;
    std::map<uint64_t, sp<EventTask>> droppedCalls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) return 0;
        started_ = false;
        // Closed under the lock that post() and postEvent() send under, so neither can write to a
        // descriptor already closed. The read end stays as it is; the loop, a later start() or the
        // destructor closes it.
        if (writeEnd_ >= 0) close(writeEnd_);
        writeEnd_ = -1;
        droppedTasks.swap(tasks_);
        droppedCalls.swap(delayedCalls_);
        missedWakeups_ = 0;
    }
    // Released outside the lock: a destructor may post (and be refused).
    return 0;
}

bool MyUsageEnvironment::isStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

// A non-null result means the task was queued, not that it has run.
sp<EventTask> MyUsageEnvironment::post(const sp<EventTask>& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again although the callers have asked isStarted(): stop() may have come in between,
    // after that call let go of the lock.
    if (!started_) return nullptr;
    // Queued before the wake-up is sent and under the same lock, so the loop cannot answer this
    // wake-up before the task is there to be found.
    tasks_.push_back(task);
    // The address is mere payload. The receiver ignores its value and takes the task from the
    // front of the queue, so the datagram holds no reference.
    const uint64_t address = reinterpret_cast<uintptr_t>(task.get());
    if (send(writeEnd_, &address, sizeof address, MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof address)) {
        // The loop makes this wake-up up after its next one.
        ++missedWakeups_;
    }
    return task;
}

sp<EventTask> MyUsageEnvironment::enableHandling_l(const sp<Connection>& connection, int mask,
                                                   BackgroundHandlerProc* handler,
                                                   void* clientData) {
    if (!isStarted()) return nullptr;
    sp<EventTask> task = new EventTask(EVENT_ENABLE_HANDLING, connection);
    task->conditionMask = mask;
    task->handler = handler;
    task->clientData = clientData;
    return post(task);
}

sp<EventTask> MyUsageEnvironment::disableHandling_l(const sp<Connection>& connection) {
    if (!isStarted()) return nullptr;
    return post(new EventTask(EVENT_DISABLE_HANDLING, connection));
}

sp<EventTask> MyUsageEnvironment::addDelayedTask_l(int64_t delayUs, TaskFunc* proc,
                                                   void* clientData) {
    if (!isStarted()) return nullptr;
    sp<EventTask> task = new EventTask(EVENT_ADD_DELAYED_TASK);
    task->delayUs = delayUs;
    task->proc = proc;
    task->clientData = clientData;
    return post(task);
}

sp<EventTask> MyUsageEnvironment::addDelayedTask2_l(TaskToken& token, int64_t delayUs,
                                                    TaskFunc* proc, void* clientData) {
    if (!isStarted()) return nullptr;
    sp<EventTask> task = new EventTask(EVENT_ADD_DELAYED_TASK2, token);
    task->delayUs = delayUs;
    task->proc = proc;
    task->clientData = clientData;
    return post(task);
}

sp<EventTask> MyUsageEnvironment::delDelayedTask_l(TaskToken& token) {
    if (!isStarted()) return nullptr;
    return post(new EventTask(EVENT_DEL_DELAYED_TASK, token));
}

sp<EventTask> MyUsageEnvironment::triggerTask_l(TaskFunc* proc, void* clientData) {
    if (!isStarted()) return nullptr;
    sp<EventTask> task = new EventTask(EVENT_TRIGGER_TASK);
    task->proc = proc;
    task->clientData = clientData;
    return post(task);
}

sp<EventTask> MyUsageEnvironment::triggerTask2_l(RefTaskFunc* proc, const sp<RefBase>& a,
                                                 const sp<RefBase>& b) {
    if (!isStarted()) return nullptr;
    sp<EventTask> task = new EventTask(EVENT_TRIGGER_TASK2);
    task->refProc = proc;
    task->a = a;
    task->b = b;
    return post(task);
}

sp<EventTask> MyUsageEnvironment::triggerTask3_l(int64_t delayUs, RefTaskFunc* proc,
                                                 const sp<RefBase>& a, const sp<RefBase>& b) {
    if (!isStarted()) return nullptr;
    sp<EventTask> task = new EventTask(EVENT_TRIGGER_TASK3);
    task->delayUs = delayUs;
    task->refProc = proc;
    task->a = a;
    task->b = b;
    return post(task);
}

sp<EventTask> MyUsageEnvironment::triggerTask0_l(PairTaskFunc* proc, void* clientData,
                                                 void* clientData2) {
    if (!isStarted()) return nullptr;
    sp<EventTask> task = new EventTask(EVENT_TRIGGER_TASK0);
    task->pairProc = proc;
    task->clientData = clientData;
    task->clientData2 = clientData2;
    return post(task);
}

// A failed write is not counted in missedWakeups_, since no task depends on it. If tasks are
// waiting, this wake-up runs the oldest one early, and the wake-up left over later finds the queue
// empty and does nothing.
int MyUsageEnvironment::postEvent(long value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writeEnd_ >= 0) send(writeEnd_, &value, sizeof value, MSG_DONTWAIT | MSG_NOSIGNAL);
    return 0;
}

void MyUsageEnvironment::settingEventHandler(int fd) {
    int replaced = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // When fd is already the read end, nothing is closed and the handler is just registered
        // again.
        if (readEnd_ != fd) replaced = readEnd_;
        readEnd_ = fd;
    }
    if (replaced >= 0) {
        scheduler_->disableBackgroundHandling(replaced);
        close(replaced);
    }
    scheduler_->setBackgroundHandling(fd, SOCKET_READABLE | SOCKET_EXCEPTION, incomingEventHandler,
                                      this);
}

// A task leaves the queue before it runs, so the one now running is not counted.
size_t MyUsageEnvironment::queuedTaskCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

// A call that is running still counts, because its entry is erased after it returns. Tasks of
// types 3 and 4 are not counted.
size_t MyUsageEnvironment::delayedCallCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delayedCalls_.size();
}

void MyUsageEnvironment::incomingEventHandler(void* clientData, int /*mask*/) {
    auto* env = static_cast<MyUsageEnvironment*>(clientData);
    // Read under the lock: start() on another thread may put a new read end in place.
    int readEnd;
    {
        std::lock_guard<std::mutex> lock(env->mutex_);
        readEnd = env->readEnd_;
    }
    if (readEnd < 0) return;
    uint64_t wakeUp = 0;
    ssize_t n = recv(readEnd, &wakeUp, sizeof wakeUp, MSG_DONTWAIT);
    // Nothing to read after all, or a signal cut in: the socket is still good, so wait for the
    // next event.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n < 1) {
        // The socket failed or was shut. Only the read end still in place is closed,
        // and only its loss stops the environment: one that start() replaced meanwhile
        // went with the replacement.
        bool current;
        {
            std::lock_guard<std::mutex> lock(env->mutex_);
            current = env->readEnd_ == readEnd;
            if (current) env->readEnd_ = -1;
        }
        if (!current) return;
        env->scheduler_->disableBackgroundHandling(readEnd);
        close(readEnd);
        // stop() takes the mutex itself, so it is called only after the block above has released
        // it.
        env->stop();
        return;
    }
    env->runOneQueued();
}

void MyUsageEnvironment::runOneQueued() {
    sp<EventTask> task;
    bool owed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) return;
        task = tasks_.front();
        tasks_.pop_front();
        // Example: A, B and C are posted and the writes for B and C fail, so the count is 2. A's
        // wake-up takes A, leaves 1 and schedules a pass; that pass takes B, leaves 0 and
        // schedules another, which takes C. One task per pass lets sockets and timers have their
        // turn.
        if (missedWakeups_ > 0 && !tasks_.empty()) {
            --missedWakeups_;
            owed = true;
        }
    }
    // A wake-up whose write failed: its task runs on a later pass.
    if (owed) scheduler_->scheduleDelayedTask(0, [this] { runOneQueued(); });
    // Runs without the mutex, which is not recursive: a task that posts or calls stop() would
    // otherwise lock up here.
    run(task);
}

void MyUsageEnvironment::run(const sp<EventTask>& task) {
    switch (task->type) {
        case EVENT_ENABLE_HANDLING:
            if (task->connection != nullptr) {
                // The descriptor is asked for now, not when the task was posted.
                scheduler_->setBackgroundHandling(task->connection->fInputSocketNum(),
                                                  task->conditionMask, task->handler,
                                                  task->clientData);
            }
            break;
        case EVENT_DISABLE_HANDLING:
            if (task->connection != nullptr) {
                scheduler_->disableBackgroundHandling(task->connection->fInputSocketNum());
            }
            break;
        case EVENT_ADD_DELAYED_TASK:
            // The delay starts here, not at the post: 5000 us posted behind a task that takes 3000
            // us ends at least 8000 us after the post. clientData is a bare pointer, so the caller
            // keeps it valid until proc has run.
            scheduler_->scheduleDelayedTask(task->delayUs, task->proc, task->clientData);
            break;
        case EVENT_ADD_DELAYED_TASK2:
            *task->tokenRef =
                scheduler_->scheduleDelayedTask(task->delayUs, task->proc, task->clientData);
            break;
        case EVENT_DEL_DELAYED_TASK:
            // Tasks run in posting order, so a removal posted after addDelayedTask2_l for the same
            // token finds the token already written.
            scheduler_->unscheduleDelayedTask(*task->tokenRef);
            break;
        case EVENT_TRIGGER_TASK:
            if (task->proc != nullptr) task->proc(task->clientData);
            break;
        case EVENT_TRIGGER_TASK2:
            if (task->refProc != nullptr) task->refProc(task->a, task->b);
            break;
        case EVENT_TRIGGER_TASK3: {
            task->env = this;
            uint64_t key;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!started_) break;  // stopped meanwhile: the call is dropped
                // stop() does not reset the counter, so a timer left from before a restart cannot
                // match a newer call: if call 1 was dropped, the next one gets key 2.
                key = ++lastDelayedKey_;
                delayedCalls_.emplace(key, task);
            }
            // The timer carries the key, not the task. That lets stop() release a and b at once,
            // while the timer may still fire and find no entry.
            scheduler_->scheduleDelayedTask(task->delayUs,
                                            [this, key] { delayedTaskHandler(this, key); });
            break;
        }
        case EVENT_TRIGGER_TASK0:
            if (task->pairProc != nullptr) task->pairProc(task->clientData, task->clientData2);
            break;
        default:
            break;
    }
}

void MyUsageEnvironment::delayedTaskHandler(MyUsageEnvironment* env, uint64_t key) {
    sp<EventTask> task;
    {
        std::lock_guard<std::mutex> lock(env->mutex_);
        auto it = env->delayedCalls_.find(key);
        if (it == env->delayedCalls_.end()) return;  // dropped by stop()
        // A reference of its own keeps the task alive if stop() empties the map during the call.
        task = it->second;
    }
    if (task->refProc != nullptr) task->refProc(task->a, task->b);
    std::lock_guard<std::mutex> lock(env->mutex_);
    // Does nothing if stop() has removed the entry meanwhile. The local reference outlives the
    // lock, so a and b are not released under the mutex and their destructors may post.
    env->delayedCalls_.erase(key);
}

}  // namespace mirado
