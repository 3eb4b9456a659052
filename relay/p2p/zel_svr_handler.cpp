#include "relay/p2p/zel_svr_handler.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/settings.h"
#include "relay/foundation/clock.h"
#include "relay/net/device_records.h"
#include "relay/net/fixed_text.h"
#include "relay/net/print_flag.h"
#include "relay/net/zelwire/client_socket.h"
#include "relay/p2p/p2p_types.h"
#include "relay/p2p/tevo_device.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {
namespace {

constexpr const char* kTag = "ZelSvrHandler";
// The server the 0xA024 request names; a deployment sets its own.
constexpr const char* kDefaultBuiltInServer = "127.0.0.1";
// Without a bound of its own a connect to a server that never answers would
// hold every waiting request for as long as the kernel keeps trying.
constexpr long long kDefaultConnectTimeoutMs = 5000;

int64_t connectTimeoutUs() {
    return brevalt::settingInt("BREVALT_ZEL_HANDLER_CONNECT_TIMEOUT_MS", kDefaultConnectTimeoutMs,
                               1, 600000) *
           1000;
}

}  // namespace

ZelSvrHandler::ZelSvrHandler(TevoService* service, unsigned id)
    : IParser(kZelSvrBufferSize),
      connectTimeoutUs_(connectTimeoutUs()),
      id_(id),
      env_(service != nullptr ? service->envir() : nullptr) {
    lookup_ = [service](const char* devId, std::string* address, int* port) {
        if (service == nullptr) return false;
        char text[128] = {};
        int found = 0;
        if (!service->getZelInfoByDevId(devId, text, found) || text[0] == '\0') return false;
        *address = fixedFieldText(text, sizeof text);
        *port = found;
        return true;
    };
}

ZelSvrHandler::ZelSvrHandler(const sp<MyUsageEnvironment>& env, unsigned id, ServerLookup lookup)
    : IParser(kZelSvrBufferSize),
      connectTimeoutUs_(connectTimeoutUs()),
      id_(id),
      env_(env),
      lookup_(std::move(lookup)) {}

ZelSvrHandler::~ZelSvrHandler() {
    if (env_ == nullptr) return;
    link_.close(env_);
    env_->taskScheduler().unscheduleDelayedTask(checkToken_);
    env_->taskScheduler().unscheduleDelayedTask(reopenToken_);
    env_->taskScheduler().unscheduleDelayedTask(connectToken_);
}

// Opens no connection: the first request does that in doTask().
int ZelSvrHandler::start() {
    started_ = true;
    return 0;
}

int ZelSvrHandler::stop() {
    started_ = false;
    if (env_ != nullptr) stopTasks();
    return 0;
}

void ZelSvrHandler::setZelIP(const char* address) {
    serverAddress_ = address != nullptr ? address : "";
}

// 0 means only that the request was queued. Its outcome comes later through postTaskDone().
int ZelSvrHandler::postTask(const sp<DeviceTask>& task) {
    if (!started_ || task == nullptr || env_ == nullptr) return -1;
    return env_->triggerTask2_l(postTaskHandler, this, task) != nullptr ? 0 : -1;
}

void ZelSvrHandler::postTaskHandler(const sp<RefBase>& a, const sp<RefBase>& b) {
    auto* self = static_cast<ZelSvrHandler*>(a.get());
    sp<DeviceTask> task = static_cast<DeviceTask*>(b.get());
    // Checked again because stop() may have run between the posting and this call. The request is
    // then completed with -1, so its sender is not left waiting.
    if (self->started_) {
        self->doTask(task);
    } else {
        task->postTaskDone(self->env_, -1);
    }
}

// Device "abc" on channel 2 gives "abc:2", so requests for different channels of one device do not
// replace each other.
String8 ZelSvrHandler::keyOf(const sp<DeviceTask>& task) {
    return String8::format("%s:%d", task->getDevId(), task->getDevChannlNo());
}

int ZelSvrHandler::doTask(const sp<DeviceTask>& task) {
    // The default is written into the task because onParse() later chooses by this type where to
    // store the answer.
    if (task->getReqType() == 0) task->setReqType(kZelSvrConnQuery);
    if (!isZelSvrRequestType(task->getReqType())) {
        netLog(kTag, "id: %u, no request of type 0x%04x", id_, task->getReqType());
        task->postTaskDone(env_, -1);
        return -1;
    }
    // Tests the connector and not the connection, so requests that arrive while a connect is under
    // way join waiting_ and do not open a second one. Without a known server the request is filed
    // there too.
    if (link_.connector == nullptr) {
        std::string address;
        uint16_t port = 0;
        if (findServer(task->getDevId(), &address, &port)) {
            openConnectionTask(address, port);
        } else {
            updateOpenPro(OpenProListener::kNoServer);
        }
    }
    const String8 key = keyOf(task);
    if (link_.connection != nullptr) {
        updateOpenPro(OpenProListener::kRequestSent);
        // checkTasks() measures the answer time from here, so a request that had to wait first
        // still gets the full limit.
        task->setStartTime(GetClock().nowUs());
        // One request per device and channel is in flight; the one it
        // replaces would never hear its answer.
        const sp<DeviceTask> replaced = inFlight_.valueFor(key);
        inFlight_.replaceValueFor(key, task);
        if (replaced != nullptr && replaced != task) replaced->postTaskDone(env_, -1);
        // The request is filed before it is sent, so that reconnect() finds it in inFlight_ and
        // moves it to waiting_ when the send breaks off.
        if (!sendData(task)) {
            // The stream's framing is lost with part of a request on it.
            netLog(kTag, "id: %u, request for %s not sent whole", id_, key.c_str());
            reconnect(task->getDevId());
            return -2;
        }
        setCheckTimer(false, kCheckUs);
        return 0;
    }
    // -2 tells the caller that the request is kept for later, unlike -1, which means it has been
    // completed as failed.
    fileWaiting(key, task);
    return -2;
}

// Keeps the request that was there first and completes a different one for the same key with -1.
// Filing the same object twice changes nothing, so it is not completed while it still waits.
void ZelSvrHandler::fileWaiting(const String8& key, const sp<DeviceTask>& task) {
    if (waiting_.indexOfKey(key) < 0) {
        waiting_.add(key, task);
    } else if (waiting_.valueFor(key) != task) {
        // The same request already waits; this one would never complete.
        task->postTaskDone(env_, -1);
    }
}

bool ZelSvrHandler::sendData(const sp<DeviceTask>& task) {
    const std::vector<uint8_t> request = packZelSvrRequest(
        task->getReqType(), task->getDevId(),
        brevalt::settingString("BREVALT_ZEL_BUILTIN_SERVER", kDefaultBuiltInServer));
    return sendWholeMessage(link_.connection->fOutputSocketNum(), request.data(), request.size());
}

void ZelSvrHandler::openConnectionTask(const std::string& address, uint16_t port) {
    env_->taskScheduler().unscheduleDelayedTask(reopenToken_);
    link_.open(env_, id_, new Connection0Task(this, connectedHandler), address.c_str(), port);
    serverAddress_ = address;
    serverPort_ = port;
    arm(connectToken_, connectTimeoutUs_, &ZelSvrHandler::connectTimedOut);
}

void ZelSvrHandler::connectTimedOut() {
    if (link_.connection != nullptr || link_.connector == nullptr) return;
    netLog(kTag, "id: %u, connect to %s:%u timed out", id_, serverAddress_.c_str(), serverPort_);
    link_.close(env_);
    onConnectFailed(tevo_get_errcode(ETIMEDOUT));
}

void ZelSvrHandler::connectedHandler(int result, const sp<Connection0Task>& task) {
    auto* self = static_cast<ZelSvrHandler*>(task->getObject().get());
    if (self != nullptr) self->onConnected(result, task->getConnection0());
}

void ZelSvrHandler::onConnected(int result, const sp<Connection0>& connection) {
    cancelCheckTimer();
    env_->taskScheduler().unscheduleDelayedTask(connectToken_);
    if (result != 0 || connection == nullptr) {
        netLog(kTag, "id: %u, connect to %s:%u failed: %d", id_, serverAddress_.c_str(),
               serverPort_, result);
        link_.close(env_);
        onConnectFailed(tevo_get_errcode(result));
        return;
    }
    link_.attach(env_, connection, this, incomingDataHandler, this);
    pickNextTask();
}

void ZelSvrHandler::onConnectFailed(int code) {
    netLog(kTag, "id: %u, failing %zu requests: %d", id_, inFlight_.size() + waiting_.size(), code);
    updateOpenPro(OpenProListener::kConnectFailed);
    failAll();
}

// The requests are copied out and both tables emptied before the first completion, so a completion
// that files a new request neither disturbs the loop nor has that request swept away.
void ZelSvrHandler::failAll() {
    std::vector<sp<DeviceTask>> failed;
    for (const TaskTable* table : {&inFlight_, &waiting_}) {
        for (size_t i = 0; i < table->size(); ++i) failed.push_back(table->valueAt(i));
    }
    inFlight_.clear();
    waiting_.clear();
    for (const sp<DeviceTask>& task : failed) task->postTaskDone(env_, -1);
}

// Works on a copy, since doTask() may put requests back into waiting_. If a send fails,
// reconnect() closes the link, and the remaining requests are filed again and not sent.
void ZelSvrHandler::pickNextTask() {
    TaskTable waiting = waiting_;
    waiting_.clear();
    for (size_t i = 0; i < waiting.size(); ++i) {
        if (link_.connection == nullptr) {
            // The connection went on the way; the rest waits for the reconnect.
            fileWaiting(waiting.keyAt(i), waiting.valueAt(i));
        } else {
            doTask(waiting.valueAt(i));
        }
    }
}

void ZelSvrHandler::incomingDataHandler(void* clientData, int) {
    // This reference keeps the handler alive while the read completes requests. A lost connection
    // is only logged here; checkTasks() moves the requests in flight on once their time has run
    // out.
    sp<ZelSvrHandler> self = static_cast<ZelSvrHandler*>(clientData);
    if (self->link_.read(self->env_, self.get()) < 0) {
        netLog(kTag, "id: %u, connection lost", self->id_);
    }
}

int ZelSvrHandler::handling(uint32_t* consumed, uint32_t* remaining) {
    const int result =
        walkZelSvrMessages(buffer(), consumed, remaining, [this](const uint8_t* at, uint32_t size) {
            return onParse(const_cast<uint8_t*>(at), size);
        });
    // onParse() returns 0 on every path, so a failure comes from the walk itself. Emptying the
    // buffer lets reading go on with the bytes that arrive next.
    if (result != 0) {
        netLog(kTag, "id: %u, message too long for the buffer, dropping it", id_);
        resetDataBuffer();
    }
    return result;
}

sp<DeviceTask> ZelSvrHandler::takeInFlight(const std::string& devId, uint16_t replyCommand) {
    // The status reply carries neither request type nor channel: it answers the
    // device's status query and nothing else, and the others never answer that.
    const bool status = replyCommand == kZelSvrStatus;
    for (size_t i = 0; i < inFlight_.size(); ++i) {
        const bool statusQuery = inFlight_.valueAt(i)->getReqType() == kZelSvrStatusQuery;
        if (statusQuery == status && devId == inFlight_.valueAt(i)->getDevId()) {
            sp<DeviceTask> task = inFlight_.valueAt(i);
            inFlight_.removeItemsAt(i);
            return task;
        }
    }
    return nullptr;
}

int ZelSvrHandler::onParse(uint8_t* data, uint32_t size) {
    ZelSvrReply reply;
    if (!decodeZelSvrReply(data, size, &reply)) return 0;
    const sp<DeviceTask> task = takeInFlight(reply.devId, reply.command);
    if (task == nullptr) return 0;
    const sp<TevoDevice>& device = task->getTevoDevice();
    if (device != nullptr) {
        if (reply.command == kZelSvrForwardPush) {
            tagFwdUdtInfo info;
            copyTextField(info.address, sizeof info.address, reply.address.c_str());
            info.port = reply.port;
            info.value = static_cast<int>(reply.word);
            device->setFwdUdtInfo(task->getDevChannlNo(), info);
        } else if (reply.command == kZelSvrStatus) {
            sp<DevConnInfo> conn = new DevConnInfo;
            conn->setParams(reply.status == 1 ? 0 : 2, 0, "", 0);
            device->setDevConnInfo(true, conn);
        } else {
            sp<DevConnInfo> conn = new DevConnInfo;
            conn->setParams(static_cast<int>(reply.word), static_cast<int>(reply.second),
                            reply.address.c_str(), reply.port);
            const uint16_t type = task->getReqType();
            if (type == kZelSvrConnQuery || type == kZelSvrConnUdpQuery) {
                device->setDevConnInfo(true, conn);
                bool have = false;
                sp<ZelSvrInfo> server;
                if (type == kZelSvrConnUdpQuery && reply.haveUdp)
                    device->getZelSvrInfo(&have, &server);
                if (have && server != nullptr) {
                    server->setZelUDPAddr(reply.udpAddress.c_str(), reply.udpPort);
                }
            } else {
                device->setFwdSvrInfoWithList(true, conn);
            }
        }
    }
    task->postTaskDone(env_, 0);
    return 0;
}

void ZelSvrHandler::checkTasks() {
    if (!started_) return;
    const int64_t now = GetClock().nowUs();
    for (size_t i = 0; i < inFlight_.size(); ++i) {
        const sp<DeviceTask>& task = inFlight_.valueAt(i);
        // One late answer is enough to give up the connection for all requests.
        if (now - task->getStartTime() > kAnswerLimitUs) {
            netLog(kTag, "id: %u, no answer for %s within 3 s", id_, keyOf(task).c_str());
            // The identifier is copied because reconnect() empties inFlight_, which may release
            // the task. For the same reason the loop ends right after it.
            reconnect(std::string(task->getDevId()));
            break;
        }
    }
    if (!inFlight_.isEmpty() || !waiting_.isEmpty()) setCheckTimer(false, kCheckUs);
}

// If the lookup finds nothing, the former address is kept for the next try. The requests in flight
// go back to waiting_, so pickNextTask() sends them again once the link is up.
void ZelSvrHandler::reconnect(const std::string& devId) {
    std::string address;
    uint16_t port = 0;
    if (findServer(devId.c_str(), &address, &port)) {
        serverAddress_ = address;
        serverPort_ = port;
    }
    for (size_t i = 0; i < inFlight_.size(); ++i)
        fileWaiting(inFlight_.keyAt(i), inFlight_.valueAt(i));
    inFlight_.clear();
    link_.close(env_);
    updateOpenPro(OpenProListener::kReconnecting);
    arm(reopenToken_, kReopenUs, &ZelSvrHandler::reOpenConnTask);
}

bool ZelSvrHandler::findServer(const char* devId, std::string* address, uint16_t* port) const {
    int found = 0;
    if (!lookup_ || !lookup_(devId, address, &found) || address->empty()) return false;
    *port = static_cast<uint16_t>(found);
    return true;
}

// Replaces whatever the token had scheduled. The token is cleared before the step runs, so a step
// such as checkTasks() can arm the same timer again.
void ZelSvrHandler::arm(TaskToken& token, int64_t delayUs, void (ZelSvrHandler::*step)()) {
    env_->taskScheduler().unscheduleDelayedTask(token);
    sp<ZelSvrHandler> self = this;  // kept alive until the step has run or is unscheduled
    TaskToken* armed = &token;
    token = env_->taskScheduler().scheduleDelayedTask(delayUs, [self, armed, step] {
        *armed = 0;
        (self.get()->*step)();
    });
}

// After a stop, or with no address known, the link stays closed.
void ZelSvrHandler::reOpenConnTask() {
    if (!started_ || serverAddress_.empty() || serverPort_ == 0) return;
    openConnectionTask(serverAddress_, serverPort_);
}

// Without force a running timer is left as it is, so a steady flow of new requests cannot keep
// putting off the check.
void ZelSvrHandler::setCheckTimer(bool force, int64_t delayUs) {
    if (checkToken_ != 0 && !force) return;
    arm(checkToken_, delayUs, &ZelSvrHandler::checkTasks);
}

void ZelSvrHandler::cancelCheckTimer() {
    env_->taskScheduler().unscheduleDelayedTask(checkToken_);
}

void ZelSvrHandler::updateOpenPro(int state) {
    if (listener_ != nullptr) listener_->OpenVideProState(state);
}

void ZelSvrHandler::stopTasks() {
    link_.close(env_);
    cancelCheckTimer();
    env_->taskScheduler().unscheduleDelayedTask(reopenToken_);
    env_->taskScheduler().unscheduleDelayedTask(connectToken_);
    // A dropped request still hears its end.
    failAll();
}

}  // namespace mirado
