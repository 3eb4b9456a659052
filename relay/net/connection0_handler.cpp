#include "relay/net/connection0_handler.h"

#include <arpa/inet.h>

#include <system_error>
#include <thread>

#include "relay/net/connection.h"
#include "relay/net/print_flag.h"
#include "relay/net/socket_helpers.h"

namespace mirado {
namespace {
constexpr const char* kTag = "Connection0Handler";

bool isNumericHost(const char* host) {
    in6_addr any;
    return inet_pton(AF_INET, host, &any) == 1 || inet_pton(AF_INET6, host, &any) == 1;
}

std::string platformLookup(const char* host) {
    char text[INET6_ADDRSTRLEN] = {};
    return resolveAddressText(host, text, sizeof text) > 0 ? text : "";
}

// What a look-up thread hands back to the network thread.
struct LookedUp : public RefBase {
    WeakPtr<Connection0Handler> handler;
    uint64_t lookup = 0;
    uint16_t port = 0;
    std::string address;  // empty: none found
};

}  // namespace

Connection0Handler::Connection0Handler(const sp<MyUsageEnvironment>& env, uint32_t id,
                                       HostLookup lookup)
    : env_(env), id_(id), lookup_(lookup != nullptr ? lookup : platformLookup) {}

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
    if (openToken_ != 0 || connecting_ || lookingUp_) return 1;
    task_ = task;
    if (connection_ != nullptr) connection_->disconnect();
    connection_ = nullptr;
    if (address != nullptr && address[0] != '\0' && !isNumericHost(address)) {
        // The platform's look-up blocks: it must not hold the network thread.
        lookUpThenOpen(address, port);
        return 0;
    }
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

void Connection0Handler::lookUpThenOpen(const char* host, uint16_t port) {
    sp<LookedUp> result = new LookedUp;
    result->handler = this;
    result->lookup = ++lookups_;
    result->port = port;
    lookingUp_ = true;
    try {
        // The thread holds the environment and the result only, never the
        // handler, so the handler never ends on it.
        std::thread([env = env_, result, name = std::string(host), lookup = lookup_] {
            result->address = lookup(name.c_str());
            if (result->address.empty()) {
                netLog("Connection0", "mEnv->getSocketVer error ,ip: %s", name.c_str());
            }
            env->triggerTask2_l(lookedUpHandler, result, nullptr);
        }).detach();
    } catch (const std::system_error&) {
        netLog(kTag, "id: %u, no thread for the look-up of %s", id_, host);
        lookingUp_ = false;
        complete(-1);
    }
}

void Connection0Handler::lookedUpHandler(const sp<RefBase>& a, const sp<RefBase>&) {
    auto* result = static_cast<LookedUp*>(a.get());
    sp<Connection0Handler> self = result->handler.toStrong();
    // Closed or opened anew meanwhile: the look-up is of no use any more.
    if (self == nullptr || !self->lookingUp_ || result->lookup != self->lookups_) return;
    self->lookingUp_ = false;
    if (result->address.empty()) {
        self->complete(-1);
        return;
    }
    self->connection_ =
        new Connection0(self->env_, result->address.c_str(), result->port, self->id_);
    self->openConnection0Handler();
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

void Connection0Handler::checkConnectHandler(void* clientData) {
    static_cast<Connection0Handler*>(clientData)->checkToken_ = 0;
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
        if (connecting_)
            env_->taskScheduler().disableBackgroundHandling(connection_->fOutputSocketNum());
        connection_->disconnect();
    }
    connecting_ = false;
    lookingUp_ = false;  // a look-up still under way finds nothing to continue
    connection_ = nullptr;
    env_->taskScheduler().unscheduleDelayedTask(openToken_);
    env_->taskScheduler().unscheduleDelayedTask(checkToken_);
}

}  // namespace mirado
