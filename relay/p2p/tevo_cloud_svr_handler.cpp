#include "relay/p2p/tevo_cloud_svr_handler.h"

#include <cstring>
#include <vector>

#include "common/settings.h"
#include "relay/foundation/clock.h"
#include "relay/net/dns_message.h"
#include "relay/net/print_flag.h"
#include "relay/net/zel_header.h"
#include "relay/net/zelwire/client_socket.h"
#include "relay/net/zelwire/lbs_svr_conn.h"
#include "relay/p2p/p2p_types.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {
namespace {

constexpr const char* kTag = "TevoCloudSvrHandler";
constexpr uint32_t kBufferSize = 3096;
// No length is read from the buffer until this many bytes are there, which covers the two-byte
// length field at offset 2.
constexpr size_t kSmallestLook = 8;
// Checks come about 4 s after a request and then every 2 s, so with a limit of 20 s an unanswered
// request normally ends at the check near 20 s or 22 s.
constexpr int64_t kFirstCheckUs = 4'000'000;
constexpr int64_t kCheckUs = 2'000'000;
constexpr int64_t kAnswerLimitUs = 20'000'000;
// No built-in server: a deployment names its own (BREVALT_CLOUD_SVR_ADDRESS);
// without one a request fails as a connect without an address does.
constexpr const char* kDefaultServer = "";
constexpr int kDefaultPort = 28640;

int64_t nowSeconds() {
    return GetClock().nowUs() / 1'000'000;
}

// Writes no terminator itself: out must be zeroed beforehand, as the task's members are. A 40-byte
// text keeps its first 32 bytes and the last byte of the array stays 0; null leaves the text
// empty.
void copyId(char (&out)[kCloudIdSize + 1], const char* text) {
    if (text == nullptr) return;
    memcpy(out, text, strnlen(text, kCloudIdSize));
}

}  // namespace

AliCloudTask::AliCloudTask(const char* comid, const char* gid) {
    copyId(comid_, comid);
    copyId(gid_, gid);
}

AliCloudTask::~AliCloudTask() = default;

void AliCloudTask::setCloudSvrHandler(const sp<TevoCloudSvrHandler>& handler) {
    handler_ = handler;
}

void AliCloudTask::setCallback(Callback callback, const sp<RefBase>& original,
                               const sp<RefBase>& other) {
    callback_ = callback;
    original_ = original;
    other_ = other;
}

void AliCloudTask::postTaskDone(MyUsageEnvironment* env, int result) {
    result_ = result;
    // The result is stored before the trigger because taskDoneHandler reads it from the task
    // later. Without an environment the callback does not run.
    if (env != nullptr) env->triggerTask2_l(taskDoneHandler, this, nullptr);
}

void AliCloudTask::taskDoneHandler(const sp<RefBase>& a, const sp<RefBase>&) {
    sp<AliCloudTask> task = static_cast<AliCloudTask*>(a.get());
    if (task == nullptr) return;
    if (task->callback_ != nullptr) task->callback_(task->result_, task);
    // The handler is not kept alive by a finished task.
    task->handler_ = nullptr;
}

TevoCloudSvrHandler::TevoCloudSvrHandler(TevoService* service, unsigned id)
    : IParser(kBufferSize), service_(service), id_(id), key_(cloudTokenKey()) {}

TevoCloudSvrHandler::TevoCloudSvrHandler(const sp<MyUsageEnvironment>& env, unsigned id,
                                         const sp<DNSResolver>& resolver, StationLookup station)
    : IParser(kBufferSize),
      service_(nullptr),
      id_(id),
      env_(env),
      resolver_(resolver),
      station_(std::move(station)),
      key_(cloudTokenKey()) {}

TevoCloudSvrHandler::~TevoCloudSvrHandler() {
    // The link and the timer are only used once env_ is set, so without it there is nothing to
    // undo.
    if (env_ == nullptr) return;
    link_.close(env_);
    env_->taskScheduler().unscheduleDelayedTask(checkToken_);
}

// Fills in the environment, resolver and station look-up on the first posted task when the handler
// was built from a service. The other constructor sets env_ itself, so this leaves its values
// alone.
bool TevoCloudSvrHandler::context() {
    if (env_ == nullptr && service_ != nullptr) {
        env_ = service_->envir();
        resolver_ = service_->getDNSResolver();
        TevoService* service = service_;
        station_ = [service](const char* gid, std::string* address, int* port) {
            char text[128] = {};
            int found = 0;
            // An empty address counts as no station, which sends doTask to the configured server.
            // The strnlen below bounds the copy to 128 bytes if the text is not terminated.
            if (!service->getStInfoByDevId(gid, text, found) || text[0] == '\0') return false;
            *address = std::string(text, strnlen(text, sizeof text));
            *port = found;
            return true;
        };
    }
    return env_ != nullptr;
}

int TevoCloudSvrHandler::start() {
    started_ = true;
    return 0;
}

int TevoCloudSvrHandler::stop() {
    if (!started_) return 0;
    // Cleared before the tasks are dropped, so a task still queued for postTaskHandler is failed
    // with -5111 there and does not open a new connection.
    started_ = false;
    if (env_ != nullptr) stopTasks(kCloudErrStopped);
    return 0;
}

int TevoCloudSvrHandler::postTask(const sp<AliCloudTask>& task) {
    // A -1 means that the task was not queued and its callback will not run; after a 0, later
    // failures arrive through the callback.
    if (!started_ || task == nullptr || !context()) return -1;
    return env_->triggerTask2_l(postTaskHandler, this, task) != nullptr ? 0 : -1;
}

void TevoCloudSvrHandler::postTaskHandler(const sp<RefBase>& a, const sp<RefBase>& b) {
    auto* self = static_cast<TevoCloudSvrHandler*>(a.get());
    sp<AliCloudTask> task = static_cast<AliCloudTask*>(b.get());
    if (self->started_) {
        self->doTask(task);
    } else {
        self->fail(task, kCloudErrStopped, -1);
    }
}

int TevoCloudSvrHandler::addAliToken(const char* gid, const sp<AliToken>& token) {
    if (gid == nullptr) return -1;
    std::lock_guard<std::mutex> hold(cacheLock_);
    cache_[gid] = token;
    return 0;
}

int TevoCloudSvrHandler::removeAliToken(const char* gid) {
    if (gid == nullptr) return -1;
    std::lock_guard<std::mutex> hold(cacheLock_);
    cache_.erase(gid);
    return 0;
}

int TevoCloudSvrHandler::haveAliToken(sp<AliToken>* out, const char* gid) {
    if (gid == nullptr) return -1;
    std::lock_guard<std::mutex> hold(cacheLock_);
    auto found = cache_.find(gid);
    if (found == cache_.end()) return -1;
    // Age is counted in whole seconds from the server's answer: 3300 is still served, 3301 is
    // removed. An expired entry stays in the map until it is asked for, replaced or removed.
    if (nowSeconds() - found->second->receivedS > kTokenLifeS) {
        cache_.erase(found);
        return -1;
    }
    if (out != nullptr) *out = found->second;
    return 0;
}

void TevoCloudSvrHandler::setCheckTimer(bool restart, int64_t delayUs) {
    // A timer already running keeps its time unless restart is set, so a stream of new requests
    // cannot keep pushing the check back.
    if (env_ == nullptr || (checkToken_ != 0 && !restart)) return;
    env_->taskScheduler().unscheduleDelayedTask(checkToken_);
    // The strong reference keeps the handler alive until the timer's task is gone.
    sp<TevoCloudSvrHandler> self = this;
    checkToken_ = env_->taskScheduler().scheduleDelayedTask(delayUs, [self] {
        // Must come before checkTimeouts(), whose setCheckTimer(false, ...) would otherwise take
        // this finished timer for a running one and schedule nothing.
        self->checkToken_ = 0;
        self->checkTimeouts();
    });
}

void TevoCloudSvrHandler::cancelCheckTimer() {
    if (env_ != nullptr) env_->taskScheduler().unscheduleDelayedTask(checkToken_);
}

int TevoCloudSvrHandler::doTask(const sp<AliCloudTask>& task) {
    if (link_.connector == nullptr) {
        std::string address;
        int port = 0;
        if (!station_ || !station_(task->getGid(), &address, &port)) {
            address = brevalt::settingString("BREVALT_CLOUD_SVR_ADDRESS", kDefaultServer);
            port = static_cast<int>(
                brevalt::settingInt("BREVALT_CLOUD_SVR_PORT", kDefaultPort, 1, 65535));
        }
        link_.open(env_, id_, new Connection0Task(this, connectedHandler), address.c_str(),
                   static_cast<uint16_t>(port));
    }
    task->setReqid(getRequestID());
    if (link_.connection == nullptr) {
        waiting_.emplace(task->getReqid(), task);
        return -2;
    }
    task->setStartTime(GetClock().nowUs());
    pending_[task->getReqid()] = task;
    if (!writeRequest(task, false)) return 0;
    setCheckTimer(false, kFirstCheckUs);
    return 0;
}

int TevoCloudSvrHandler::sendReq(const sp<AliCloudTask>& task) {
    if (task == nullptr || link_.connection == nullptr) return -1;
    return writeRequest(task, true) ? 0 : -1;
}

bool TevoCloudSvrHandler::writeRequest(const sp<AliCloudTask>& task, bool plain) {
    const std::vector<uint8_t> request =
        packCloudTokenRequest(task->getReqid(), task->getComid(), task->getGid(), plain, key_);
    if (sendWholeMessage(link_.connection->fOutputSocketNum(), request.data(), request.size()))
        return true;
    // The stream's framing is lost with a part of a request on it.
    netLog(kTag, "id: %d, request not sent whole", id_);
    link_.close(env_);
    onConnectFailed(CONN_ERR_SOCKET);
    return false;
}

void TevoCloudSvrHandler::onTokenDone(const sp<AliCloudTask>& task) {
    if (task == nullptr) return;
    sp<AliToken> token = task->getAliToken();
    const std::string host = token != nullptr ? token->reply.storageHost() : std::string();
    char address[sizeof(AliToken::address)] = {};
    int family = 0;
    if (host.empty() || LbsSvrConn::resolveIP(host.c_str(), address, sizeof address, &family) < 0) {
        netLog(kTag, "TevoCloudSvrHandler::onTokenDone resolveIP fail");
        task->setErrCode(kCloudErrResolveTimeout);
        return;
    }
    netLog(kTag, "TevoCloudSvrHandler::onTokenDone resolveIP %s --> %s", host.c_str(), address);
    memcpy(token->address, address, sizeof token->address);
    addAliToken(task->getGid(), token);
    task->postTaskDone(env_.get(), 0);
}

void TevoCloudSvrHandler::connectedHandler(int result, const sp<Connection0Task>& task) {
    auto* self = static_cast<TevoCloudSvrHandler*>(task->getObject().get());
    if (self != nullptr) self->onConnected(result, task->getConnection0());
}

void TevoCloudSvrHandler::onConnected(int result, const sp<Connection0>& connection) {
    cancelCheckTimer();
    if (result != 0 || connection == nullptr) {
        // A positive result is the connect's error number; -1 failed before
        // there was one.
        const int error = result > 0 ? result : 0;
        netLog(kTag, "id: %d, onConnected: %d, errno: %d", id_, -1, error);
        link_.close(env_);
        onConnectFailed(tevo_get_errcode(result));
        return;
    }
    link_.attach(env_, connection, this, incomingDataHandler, this);
    pickNextTask();
}

void TevoCloudSvrHandler::onConnectFailed(int code) {
    std::map<uint32_t, sp<AliCloudTask>> failed;
    failed.swap(pending_);
    // Ids come from one counter, so the two maps share no key and the merge moves every waiting
    // task over.
    failed.merge(waiting_);
    waiting_.clear();
    for (auto& [id, task] : failed) fail(task, code, -1);
}

void TevoCloudSvrHandler::pickNextTask() {
    std::map<uint32_t, sp<AliCloudTask>> waiting;
    // doTask may put a task back into waiting_ under a higher id, and a loop over waiting_ itself
    // would then reach that task again.
    waiting.swap(waiting_);
    for (auto& [id, task] : waiting) doTask(task);
}

void TevoCloudSvrHandler::incomingDataHandler(void* clientData, int) {
    sp<TevoCloudSvrHandler> self = static_cast<TevoCloudSvrHandler*>(clientData);
    // A lost connection is only logged here; requests already sent stay in pending_ for
    // checkTimeouts to end.
    if (self->link_.read(self->env_, self.get()) < 0) {
        netLog(kTag, "id: %d, connection lost", self->id_);
    }
}

int TevoCloudSvrHandler::handling(uint32_t* consumed, uint32_t* remaining) {
    // Takes whole messages off the front of the buffer. With 100 bytes holding a 60-byte message
    // and the first 40 of another, the first is parsed, consumed grows by 60, and the remaining 40
    // wait for the other 20.
    while (*remaining >= kSmallestLook) {
        const uint8_t* at = buffer() + *consumed;
        const size_t size = kZelHeaderSize + readLe16(at + 2);
        // A message this long could never be completed in the buffer, so waiting for its end would
        // stall the stream.
        if (size >= kBufferSize) {
            netLog(kTag, "id: %d, message of %zu bytes, dropping the buffer", id_, size);
            resetDataBuffer();
            return -1;
        }
        if (size > *remaining) break;
        onParse(buffer() + *consumed, static_cast<uint32_t>(size));
        *consumed += static_cast<uint32_t>(size);
        *remaining -= static_cast<uint32_t>(size);
    }
    return 0;
}

int TevoCloudSvrHandler::onParse(uint8_t* data, uint32_t size) {
    CloudTokenReply reply;
    if (!parseCloudTokenReply(data, size, key_, &reply)) return 0;
    auto found = pending_.find(reply.requestId);
    // An id that is no longer pending, such as a reply that comes after its timeout, is dropped
    // without a callback.
    if (found == pending_.end()) return 0;
    sp<AliCloudTask> task = found->second;
    // Taken out before any outcome is posted, so a repeated reply cannot complete the task twice.
    // The 20 s limit also ends here, as checkTimeouts looks only at pending_.
    pending_.erase(found);
    if (reply.result == 2) {
        fail(task, kCloudErrRefused, -1);
        return 0;
    }
    if (reply.result != 0) {
        fail(task, kCloudErrFailed, -1);
        return 0;
    }
    sp<AliToken> token = new AliToken;
    token->receivedS = nowSeconds();
    token->reply = reply;
    task->setAliToken(token);
    // Keeps the handler referenced by the task until taskDoneHandler clears it after the callback.
    task->setCloudSvrHandler(this);
    resolve(task, 0);
    return 0;
}

void TevoCloudSvrHandler::resolve(const sp<AliCloudTask>& task, int attempt) {
    resolveAttempt_ = attempt;
    const std::string host = task->getAliToken()->reply.storageHost();
    // The attempt travels with the look-up, so two at once keep theirs.
    sp<DomainTask> lookup = new DomainTask(attempt, host.c_str());
    lookup->setOwner(this);
    lookup->setOwner2(task);
    lookup->setCallback(resolveDoneHandler);
    // Without a resolver the -1 goes through the usual retry: attempt 0 calls resolve again with
    // 1, which fails in the same way and ends the task with -5300.
    if (resolver_ == nullptr) {
        onResolveDone(-1, attempt, task, "");
        return;
    }
    // An invalid name is completed by the resolver itself; a socket that
    // cannot be opened is not.
    if (resolver_->doDNS(lookup, attempt) != 0 && isValidDnsHost(host.c_str())) {
        onResolveDone(-1, attempt, task, "");
    }
}

void TevoCloudSvrHandler::resolveDoneHandler(int result, const sp<DomainTask>& lookup) {
    auto* self = static_cast<TevoCloudSvrHandler*>(lookup->getOwner().get());
    sp<AliCloudTask> task = static_cast<AliCloudTask*>(lookup->getOwner2().get());
    if (self == nullptr || task == nullptr) return;
    self->onResolveDone(result, lookup->getKind(), task, lookup->getAddress());
}

void TevoCloudSvrHandler::onResolveDone(int result, int attempt, const sp<AliCloudTask>& task,
                                        const char* address) {
    if (result == 0) {
        sp<AliToken> token = task->getAliToken();
        // Zeroing first and copying at most 63 of the 64 bytes keeps the address terminated.
        memset(token->address, 0, sizeof token->address);
        memcpy(token->address, address, strnlen(address, sizeof token->address - 1));
        // Cached before completion is posted, so the callback can already find the credential with
        // haveAliToken.
        addAliToken(task->getGid(), token);
        task->postTaskDone(env_.get(), 0);
        return;
    }
    if (result == -4) {
        fail(task, kCloudErrResolveTimeout, -4);
        return;
    }
    // Any failure other than the -4 timeout gets one more look-up with attempt 1; when that fails
    // too, the task ends with -5300 and the resolver's own result.
    if (attempt == 0) {
        resolve(task, 1);
        return;
    }
    fail(task, kCloudErrResolve, result);
}

void TevoCloudSvrHandler::checkTimeouts() {
    const int64_t now = GetClock().nowUs();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (now - it->second->getStartTime() > kAnswerLimitUs) {
            sp<AliCloudTask> task = it->second;
            // The erase invalidates the iterator, so the loop stops after one task. Of two
            // requests that expire together, the second ends at the next check, 2 s later.
            pending_.erase(it);
            fail(task, kCloudErrTimeout, -1);
            break;
        }
    }
    // With nothing left to wait for, the idle connection is closed. For a single request answered
    // within a second, the check at 4 s does this, and the next task opens a new link.
    if (pending_.empty()) {
        stopTasks(kCloudErrStopped);
    } else {
        setCheckTimer(false, kCheckUs);
    }
}

void TevoCloudSvrHandler::stopTasks(int errCode) {
    link_.close(env_);
    cancelCheckTimer();
    onConnectFailed(errCode);
}

void TevoCloudSvrHandler::fail(const sp<AliCloudTask>& task, int errCode, int result) {
    // Set before posting, because the callback reads the code from the task when it runs later.
    task->setErrCode(errCode);
    task->postTaskDone(env_.get(), result);
}

}  // namespace mirado
