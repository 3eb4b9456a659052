// ZelSvrHandler: a client of one P2P server on the network thread. It keeps
// one TCP connection to the server, sends DeviceTasks over it as requests
// (the task's request type: 0xA005, 0xA013, 0xA020 (also for 0), 0xA024 or
// 0xA026), matches the replies to the requests in flight by device id (a
// status reply only to a status query, 0xA005; the other replies to any
// other request), stores what they carry in the device records and
// completes each task on the network thread:
//    0  answered: 0xA002 gave the device's connection information (0xA020,
//       0xA026; the latter also the UDP address of its ZelSvrInfo) or a
//       forward server for its list (other requests); 0xA006 a
//       DevConnInfo whose result is 0 for status 1 and 2 otherwise; 0xA025
//       a tagFwdUdtInfo under the task's channel number;
//   -1  the connect failed, the handler was stopped with the task open, the
//       request type is none of the above, or a task of the same device and
//       channel took its place (one per key waits and one is in flight).
// A request unanswered for more than 3 s drops the connection: every
// request in flight waits again, and the handler reconnects 1 s later. A
// connect still under way after BREVALT_ZEL_HANDLER_CONNECT_TIMEOUT_MS
// (5000 ms) fails as a refused one does.
//
// The server is the one the service knows for the task's device; the
// progress listener is told 6 (no server known), 7 (request sent), 8
// (connect failed) and 9 (reconnecting). The 0xA024 request names the
// server BREVALT_ZEL_BUILTIN_SERVER.
//
// The service keeps a table of these handlers and stops each with itself;
// nothing in the relay makes one.
//
// Threads: everything on the network thread, except postTask, which any
// thread may call (the task runs later on the network thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "relay/foundation/keyed_vector.h"
#include "relay/foundation/ref_base.h"
#include "relay/foundation/string8.h"
#include "relay/net/connection0.h"
#include "relay/net/connection0_handler.h"
#include "relay/net/i_parser.h"
#include "relay/net/usage_environment.h"
#include "relay/p2p/device_task.h"
#include "relay/p2p/open_pro_listener.h"
#include "relay/p2p/server_link.h"
#include "relay/p2p/zel_svr_message.h"

namespace mirado {

class TevoService;

class ZelSvrHandler : public RefBase, public IParser {
  public:
    // The P2P server of a device: true with its address and port.
    using ServerLookup = std::function<bool(const char* devId, std::string* address, int* port)>;

    static constexpr int64_t kCheckUs = 2'000'000;
    static constexpr int64_t kAnswerLimitUs = 3'000'000;
    static constexpr int64_t kReopenUs = 1'000'000;

    // The service's handler: its environment and the servers it knows.
    ZelSvrHandler(TevoService* service, unsigned id);
    ZelSvrHandler(const sp<MyUsageEnvironment>& env, unsigned id, ServerLookup lookup);

    int start();
    // Drops the connection and the timers; every open task completes with -1.
    int stop();
    bool started() const { return started_; }
    unsigned id() const { return id_; }

    // The last server connected to.
    void setZelIP(const char* address);
    const char* getZelIP() const { return serverAddress_.c_str(); }
    // Not owned; it must outlive the handler (or be reset to null first).
    void setOpenProListener(OpenProListener* listener) { listener_ = listener; }

    // 0, or -1 when not started, without a task or when the post is refused.
    int postTask(const sp<DeviceTask>& task);

    // For tests: the requests in flight and waiting.
    size_t inFlightCount() const { return inFlight_.size(); }
    size_t waitingCount() const { return waiting_.size(); }

  protected:
    ~ZelSvrHandler() override;
    int onParse(uint8_t* data, uint32_t size) override;
    int handling(uint32_t* consumed, uint32_t* remaining) override;

  private:
    using TaskTable = DefaultKeyedVector<String8, sp<DeviceTask>>;

    // 0 sent, -2 waiting for the connection.
    int doTask(const sp<DeviceTask>& task);
    // False when the connection took only part of the request.
    bool sendData(const sp<DeviceTask>& task);
    void openConnectionTask(const std::string& address, uint16_t port);
    void onConnected(int result, const sp<Connection0>& connection);
    void onConnectFailed(int code);
    // Completes every request in flight and waiting with -1.
    void failAll();
    // Every request in flight waits again, the connection goes, and the
    // server (looked up again for devId) is reconnected to 1 s later.
    void reconnect(const std::string& devId);
    // The P2P server the service knows for devId; false when it knows none.
    bool findServer(const char* devId, std::string* address, uint16_t* port) const;
    // Files task as waiting; one already waiting under key keeps its place
    // and task completes with -1.
    void fileWaiting(const String8& key, const sp<DeviceTask>& task);
    void pickNextTask();
    void stopTasks();
    void checkTasks();
    void reOpenConnTask();
    // Runs step after delayUs on the network thread (token names it until
    // then; an earlier one under the same token is dropped).
    void arm(TaskToken& token, int64_t delayUs, void (ZelSvrHandler::*step)());
    void setCheckTimer(bool force, int64_t delayUs);
    void cancelCheckTimer();
    void updateOpenPro(int state);
    // The first request in flight for devId that a reply of that command
    // answers, removed from the table.
    sp<DeviceTask> takeInFlight(const std::string& devId, uint16_t replyCommand);
    // The connect has not completed within its time-out.
    void connectTimedOut();
    static String8 keyOf(const sp<DeviceTask>& task);
    static void postTaskHandler(const sp<RefBase>& a, const sp<RefBase>& b);
    static void connectedHandler(int result, const sp<Connection0Task>& task);
    static void incomingDataHandler(void* clientData, int mask);

    TaskTable inFlight_;
    TaskTable waiting_;
    ServerLink link_;  // the connector and the connection
    TaskToken checkToken_ = 0;
    TaskToken reopenToken_ = 0;
    TaskToken connectToken_ = 0;
    const int64_t connectTimeoutUs_;
    const unsigned id_;
    sp<MyUsageEnvironment> env_;
    ServerLookup lookup_;  // the service's, which outlives the handler
    std::string serverAddress_;
    uint16_t serverPort_ = 0;
    OpenProListener* listener_ = nullptr;
    std::atomic<bool> started_{false};
};

}  // namespace mirado
