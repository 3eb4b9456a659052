// PunchHelper: opens a UDP path from the relay to a camera behind another
// NAT, for one pre-connect task. Phase 1 asks the camera's P2P server (UDP)
// for the camera's public and private addresses and the relay's public one;
// phase 2 asks the server to have the camera send towards the relay, sends
// probes towards the camera, and waits for the camera's probe or the
// server's reply. Each phase resends every 500 ms for 10 s; its outcome is
// posted to the network thread for the PreConnectHelper.
//
// Replies are taken only from the server's punching address and port, and
// probes only from the camera's public or private address, so nobody else
// can steer the path.
//
// Threads: network thread only. The service and the pre-connect helper
// outlive it. Results are reported through PreConnectHelper, never by
// return value; start returns -1 when no socket can be opened.
#pragma once

#include <cstdint>
#include <string>

#include "relay/foundation/ref_base.h"
#include "relay/net/connection1.h"
#include "relay/net/task_scheduler.h"
#include "relay/p2p/punch_wire.h"
#include "relay/p2p/tevo_device.h"

namespace mirado {

class TevoService;
class PreConnectHelper;

enum PunchFlow : int {
    PUNCH_FLOW_SERVER = 1,
    PUNCH_FLOW_PUNCH = 2,
};

class PunchHelper : public RefBase {
  public:
    static constexpr int64_t kRetryUs = 500000;
    static constexpr int kBudgetUs = 10000000;
    static constexpr int kReceiveBuffer = 102400;

    PunchHelper(TevoService* service, PreConnectHelper* helper, unsigned id);

    int start(const sp<TevoDevice>& device, int unused);
    int punch(int kind, int unused);
    int stop(int unused);
    void disableBgHandling();
    void setConnectionToNULL();
    int sameExtIp(bool* same, char* address, unsigned long size, uint16_t& port);
    int mayPunch();
    bool isInlan();
    void disablePunchTask();
    // Nothing in the relay calls these two. When started: enters the
    // phase and sends its request again (the punch with the stored kind),
    // with a fresh 10 s budget and the next resend in 500 ms.
    void punchNextFlow(PunchFlow phase, int unused);
    int packetPunch(char*, int) { return 0; }

    bool started() const { return started_; }
    PunchFlow phase() const { return phase_; }
    int replyCount() const { return replyCount_; }
    const sp<Connection1>& socket() const { return socket_; }

  protected:
    ~PunchHelper() override;

  private:
    static void onReadable(void* self, int mask);
    static void onRetry(void* self);
    static void onPhase1Result(const sp<RefBase>& self, const sp<RefBase>&);
    static void onPhase2Result(const sp<RefBase>& self, const sp<RefBase>&);

    int openSocket();
    void handleRead();
    void retry();
    // Sends to the camera's P2P server at its punching port; false when the
    // server is unknown, not an IPv4 address, or there is no socket.
    bool sendToServer(const std::vector<uint8_t>& message);
    bool doPunchRequest(int kind);
    void sendPlainProbe(int timeoutMs);
    void schedule();
    void postPhase1();
    void postPhase2();
    PunchRecordView record();
    bool fromServer(const sockaddr_in& from);
    bool fromCamera(const sockaddr_in& from);

    TevoService* const service_;
    PreConnectHelper* const helper_;
    sp<TevoDevice> device_;
    sp<Connection1> socket_;
    TaskToken retryTimer_ = 0;
    const unsigned id_;
    PunchFlow phase_ = PUNCH_FLOW_SERVER;
    int budgetUs_ = 0;
    int kind_ = 0;
    int replyCount_ = 0;
    uint8_t reply_[72] = {};
    uint16_t peerPort_ = 0;
    char peerAddress_[16] = {};
    bool answered_ = false;
    bool phase1Done_ = false;
    bool replyStored_ = false;
    bool probeReceived_ = false;
    bool phase2Posted_ = false;
    bool started_ = false;
    bool serverUnusable_ = false;
};

}  // namespace mirado
