// TevoCloudSvrHandler: the service's client of the cloud-token server. Given
// an AliCloudTask naming a device, it asks the server over TCP for a
// short-lived storage credential, resolves the storage host the answer
// names, keeps the credential per device for 3300 s and completes the task
// on the network thread as callback(result, task):
//    0  the task's getAliToken() holds the credential and its address;
//   -1  with getErrCode(): -5100 refused (result 2), -5101 another failure
//       result, -5110 no answer within 20 s, -5111 dropped by stop(), or the
//       connect's ConnErrCode;
//   -4  (-5304) the storage host did not resolve in time; another resolver
//       result (-5300) when neither look-up found it.
// The service creates it, starts and stops it with itself, and today gives
// it no work. The server is the station the service knows for the device,
// else BREVALT_CLOUD_SVR_ADDRESS (TCP port BREVALT_CLOUD_SVR_PORT); with
// neither, requests fail at once (CONN_ERR_SOCKET).
//
// tagNewCloud4Resp is the record of its answers that the service reports as
// notify kind 10.
//
// Threads: everything on the network thread, except the credential cache
// (addAliToken, removeAliToken, haveAliToken), which any thread may use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "relay/foundation/ref_base.h"
#include "relay/net/connection0.h"
#include "relay/net/connection0_handler.h"
#include "relay/net/dns_resolver.h"
#include "relay/net/i_parser.h"
#include "relay/net/usage_environment.h"
#include "relay/p2p/cloud_token_message.h"
#include "relay/p2p/server_link.h"

struct tagNewCloud4Resp {
    int32_t value = 0;
    char text[1024] = {};  // need not be terminated
};

namespace mirado {

class TevoService;
class TevoCloudSvrHandler;

constexpr int kCloudErrRefused = -5100;
constexpr int kCloudErrFailed = -5101;
constexpr int kCloudErrTimeout = -5110;
constexpr int kCloudErrStopped = -5111;
constexpr int kCloudErrResolve = -5300;
constexpr int kCloudErrResolveTimeout = -5304;

// One credential.
class AliToken : public RefBase {
  public:
    int64_t receivedS = 0;  // relay-clock seconds
    CloudTokenReply reply;  // the texts as they arrived
    char address[64] = {};  // the storage host's resolved address

  protected:
    ~AliToken() override = default;
};

// One request for a device's credential.
class AliCloudTask : public RefBase {
  public:
    using Callback = void (*)(int result, const sp<AliCloudTask>& task);

    // Both texts are cut at 32 bytes.
    AliCloudTask(const char* comid, const char* gid);

    const char* getComid() const { return comid_; }
    const char* getGid() const { return gid_; }
    uint32_t getReqid() const { return reqid_; }
    void setReqid(uint32_t id) { reqid_ = id; }
    int getResult() const { return result_; }
    void setResult(int result) { result_ = result; }
    int getErrCode() const { return errCode_; }
    void setErrCode(int code) { errCode_ = code; }
    int64_t getStartTime() const { return startUs_; }
    void setStartTime(int64_t us) { startUs_ = us; }
    const sp<AliToken>& getAliToken() const { return token_; }
    void setAliToken(const sp<AliToken>& token) { token_ = token; }
    const sp<TevoCloudSvrHandler>& getCloudSvrHandler() const { return handler_; }
    void setCloudSvrHandler(const sp<TevoCloudSvrHandler>& handler);
    // The callback and two references kept alive until completion.
    void setCallback(Callback callback, const sp<RefBase>& original, const sp<RefBase>& other);
    const sp<RefBase>& getOriginalObj() const { return original_; }
    int getState() const { return state_; }
    void cancel() { state_ = -1; }

    // Stores result and runs the callback later on the network thread.
    void postTaskDone(MyUsageEnvironment* env, int result);

  protected:
    ~AliCloudTask() override;

  private:
    static void taskDoneHandler(const sp<RefBase>& a, const sp<RefBase>& b);

    char comid_[kCloudIdSize + 1] = {};
    char gid_[kCloudIdSize + 1] = {};
    sp<TevoCloudSvrHandler> handler_;
    sp<AliToken> token_;
    Callback callback_ = nullptr;
    sp<RefBase> original_;
    sp<RefBase> other_;
    int64_t startUs_ = 0;
    int result_ = -1;
    int errCode_ = 0;
    int state_ = 0;
    uint32_t reqid_ = 0;
};

class TevoCloudSvrHandler : public RefBase, public IParser {
  public:
    // The station of a device: true with its address and port.
    using StationLookup = std::function<bool(const char* gid, std::string* address, int* port)>;

    static constexpr int64_t kTokenLifeS = 3300;

    // The service's handler: its environment, resolver and stations.
    TevoCloudSvrHandler(TevoService* service, unsigned id);
    TevoCloudSvrHandler(const sp<MyUsageEnvironment>& env, unsigned id,
                        const sp<DNSResolver>& resolver, StationLookup station);

    int start();
    // Drops the connection and completes every open task with -1 (-5111).
    int stop();
    bool started() const { return started_; }
    unsigned id() const { return id_; }

    // 0, or -1 when not started. The task runs later on the network thread.
    int postTask(const sp<AliCloudTask>& task);

    int addAliToken(const char* gid, const sp<AliToken>& token);
    int removeAliToken(const char* gid);
    // 0 with the device's credential when it is at most 3300 s old (an older
    // one is removed); -1 when there is none.
    int haveAliToken(sp<AliToken>* out, const char* gid);

    // Network thread. Writes the task's request (its request id, requester
    // and device) unenciphered, as 0x030d, on the open connection; the task
    // is not filed for an answer. 0 when written whole; -1 without a
    // connection, or when the socket did not take it whole (the connection
    // is then dropped and every open task fails as a failed connect).
    int sendReq(const sp<AliCloudTask>& task);
    // Network thread; blocks for the look-up. Resolves the storage host of
    // the task's credential at once with the location client's resolver:
    // the address goes into the credential, the credential into the cache,
    // and the task completes with 0. A failed look-up (or a task without a
    // credential) gets error -5304 and is not completed.
    void onTokenDone(const sp<AliCloudTask>& task);

    uint32_t getRequestID() { return ++requestCounter_; }
    void setCheckTimer(bool restart, int64_t delayUs);
    void cancelCheckTimer();

    // For tests: open requests.
    size_t pendingCount() const { return pending_.size() + waiting_.size(); }

  protected:
    ~TevoCloudSvrHandler() override;
    int onParse(uint8_t* data, uint32_t size) override;
    int handling(uint32_t* consumed, uint32_t* remaining) override;

  private:
    bool context();
    int doTask(const sp<AliCloudTask>& task);
    // Writes the task's request on the connection; false, with the
    // connection dropped and the open tasks failed, when it did not go out
    // whole.
    bool writeRequest(const sp<AliCloudTask>& task, bool plain);
    void onConnected(int result, const sp<Connection0>& connection);
    void onConnectFailed(int code);
    void pickNextTask();
    void stopTasks(int errCode);
    void fail(const sp<AliCloudTask>& task, int errCode, int result);
    void resolve(const sp<AliCloudTask>& task, int attempt);
    void onResolveDone(int result, int attempt, const sp<AliCloudTask>& task, const char* address);
    void checkTimeouts();
    static void postTaskHandler(const sp<RefBase>& a, const sp<RefBase>& b);
    static void connectedHandler(int result, const sp<Connection0Task>& task);
    static void incomingDataHandler(void* clientData, int mask);
    static void resolveDoneHandler(int result, const sp<DomainTask>& task);

    TevoService* const service_;
    const unsigned id_;
    sp<MyUsageEnvironment> env_;
    sp<DNSResolver> resolver_;
    StationLookup station_;
    bool started_ = false;

    std::mutex cacheLock_;
    std::map<std::string, sp<AliToken>> cache_;

    std::map<uint32_t, sp<AliCloudTask>> pending_;
    std::map<uint32_t, sp<AliCloudTask>> waiting_;
    ServerLink link_;  // the connector and the connection
    TaskToken checkToken_ = 0;
    uint32_t requestCounter_ = 0;
    int resolveAttempt_ = 0;
    std::string key_;
};

}  // namespace mirado
