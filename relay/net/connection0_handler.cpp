/*
 * Runs one TCP connect at a time as a chain of loop callbacks. openConnection queues a zero-delay
 * task, that task starts the connect, and a connect under way is watched until its socket turns
 * writable or fails. Both endings meet in complete, which puts result and connection into the task
 * and posts the completion. closeConnection undoes whichever stage was reached.
 */
#include "relay/net/connection0_handler.h"

#include "relay/net/connection.h"
#include "relay/net/print_flag.h"

namespace mirado {
namespace {
constexpr const char* kTag = "Connection0Handler";
}  // namespace

void Connection0Task::postTaskDone(MyUsageEnvironment* env) {
    active_ = 1;
    if (env != nullptr) env->triggerTask2_l(connectedTaskDoneHandler, this, nullptr);
}

void Connection0Task::connectedTaskDoneHandler(const sp<RefBase>& a, const sp<RefBase>&) {
    sp<Connection0Task> task = static_cast<Connection0Task*>(a.get());
    if (task == nullptr || task->active_ == 0 || task->completion_ == nullptr) return;
    task->completion_(task->result_, task);
}

Connection0Handler::~Connection0Handler() {
    closeConnection();
}

int Connection0Handler::openConnection(const sp<Connection0Task>& task, const char* address,
                                       uint16_t port) {
    // openToken_ covers an open still queued, connecting_ one waiting on its socket; once both are
    // clear, a new open replaces the finished connection.
    if (openToken_ != 0 || connecting_) return 1;
    task_ = task;
    if (connection_ != nullptr) connection_->disconnect();
    connection_ = new Connection0(env_, address, port, id_);
    // The handler stays alive until its open has run (or was cancelled).
    sp<Connection0Handler> self = this;
    openToken_ = env_->taskScheduler().scheduleDelayedTask(0, [self] {
        self->openToken_ = 0;
        self->openConnection0Handler();
    });
    return 0;
}

void Connection0Handler::openConnection0Handler() {
    if (connection_ == nullptr) return;
    const int result = connection_->openConnection(0);
    // 0 also covers a connect already done, since a connected socket is writable too. Otherwise 1
    // is reported as 0, -1 stays -1 and -111 becomes 111.
    if (result == 0) {
        connecting_ = true;
        env_->taskScheduler().setBackgroundHandling(connection_->fOutputSocketNum(),
                                                    SOCKET_WRITABLE | SOCKET_EXCEPTION,
                                                    connectingHandler, this);
        return;
    }
    // A connect that failed at once reports its own error number, not
    // whatever errno holds by now.
    complete(result >= 1 ? 0 : result == -1 ? -1 : -result);
}

void Connection0Handler::connectingHandler(void* clientData, int) {
    auto* self = static_cast<Connection0Handler*>(clientData);
    if (self->connection_ == nullptr) return;
    const int socket = self->connection_->fOutputSocketNum();
    // A connected socket stays writable, so the watch ends before the result is posted.
    self->env_->taskScheduler().disableBackgroundHandling(socket);
    self->connecting_ = false;
    self->complete(connectionHandler0(socket));
}

void Connection0Handler::complete(int result) {
    if (result != 0) netLog(kTag, "id: %u, connect failed: %d", id_, result);
    // task_ stays set after posting, so closeConnection can still stop the completion.
    sp<Connection0Task> task = task_;
    if (task == nullptr) return;
    task->setResult(result, connection_);
    task->postTaskDone(env_.get());
}

void Connection0Handler::closeConnection() {
    if (task_ != nullptr) task_->stop();
    task_ = nullptr;
    if (connection_ != nullptr) {
        // The watch is keyed by descriptor, so it goes before disconnect gives that up.
        if (connecting_)
            env_->taskScheduler().disableBackgroundHandling(connection_->fOutputSocketNum());
        connection_->disconnect();
    }
    connecting_ = false;
    connection_ = nullptr;
    env_->taskScheduler().unscheduleDelayedTask(openToken_);
    env_->taskScheduler().unscheduleDelayedTask(checkToken_);
}

}  // namespace mirado
