// PreConnectHelper: runs the background pre-connections of devices that are
// online at their P2P server and not in the LAN, one PreConnectTask per
// device, so a data channel finds a path ready. A task asks the P2P server
// for the addresses (PunchHelper), connects straight to the camera's
// private address when both sides share a public address (mode 8), and
// otherwise punches (modes 64 and 128); a reliable-UDP handshake through
// the path proves it. A success is stored in the device record (mode,
// camera address and port, the UDP socket; search flow 7).
//
// Threads: every operation on the network thread, except stop, which the
// service's stop calls once the loop no longer runs. The service outlives
// the helper. Failures end the task silently: the device then simply has no
// pre-connect result.
#pragma once

#include <cstdint>

#include "relay/foundation/keyed_vector.h"
#include "relay/foundation/ref_base.h"
#include "relay/foundation/string8.h"
#include "relay/net/connection.h"
#include "relay/net/connection1.h"
#include "relay/net/task_scheduler.h"
#include "relay/p2p/p2p_types.h"
#include "relay/p2p/punch_helper.h"
#include "relay/p2p/tevo_device.h"

namespace mirado {

class TevoService;
class PreConnectHelper;

enum ConnectingStep : int {
    CONNECTING_STEP_TCP = 1,
    CONNECTING_STEP_SERVER = 2,
    CONNECTING_STEP_PRIVATE = 3,
    CONNECTING_STEP_PUNCH_1 = 4,
    CONNECTING_STEP_SERVER_AGAIN = 5,
    CONNECTING_STEP_PUNCH_2 = 6,
    CONNECTING_STEP_SERVER_REVERSE = 7,
    CONNECTING_STEP_PUNCH_3 = 8,
};

class PreConnectTask : public RefBase {
  public:
    PreConnectTask(int id, const sp<TevoDevice>& device, PreConnectHelper* helper)
        : id(id), device(device), helper(helper) {}

    const int id;
    const sp<TevoDevice> device;
    sp<Connection> connection;
    sp<Connection1> udpSocket;
    sp<PunchHelper> punchHelper;
    PreConnectHelper* const helper;
    TaskToken checkTimer = 0;
    ConnectMode mode = CONNECT_MODE_NONE;
    int step = 0;
    int budgetMs = 0;
    uint16_t port = 0;
    char address[16] = {};
    bool sameAddressChecked = false;

  protected:
    ~PreConnectTask() override = default;
};

class PreConnectHelper : public RefBase {
  public:
    static constexpr int64_t kCheckUs = 100000;

    explicit PreConnectHelper(TevoService* service) : service_(service) {}

    int start() { return 0; }
    int stop();
    // The start rule for one device: 0, or -2 when it already has a UDP
    // pre-connect result.
    int doTask(const sp<TevoDevice>& device, int id, int unused);
    void nextConnectingStep(const sp<PreConnectTask>& task, ConnectingStep step);
    // The punch helper's results (posted to the network thread).
    void onUdpSvrResponse(const char* id, int result);
    void onPunchResponse(const char* id, int result, const sp<Connection1>& socket,
                         const char* address, uint16_t port);

    // The task of a device, null when none (for tests and diagnostics).
    sp<PreConnectTask> taskFor(const char* id) const;
    size_t taskCount() const { return tasks_.size(); }

  protected:
    ~PreConnectHelper() override = default;

  private:
    static void checkConnTaskHandler(void* task);
    static void delayPunchRvsTaskHandler(void* task);
    void onCheck(const sp<PreConnectTask>& task);
    void onOpenTaskConnection(const sp<PreConnectTask>& task, ConnectMode mode);
    int openTaskConnection(const sp<PreConnectTask>& task, ConnectMode mode);
    void onConnectFailed(const sp<PreConnectTask>& task);
    void onTaskFinish(const sp<PreConnectTask>& task, ConnErrCode code);
    void destroyTask(const sp<PreConnectTask>& task, bool remove);
    void closeLastConnection(const sp<PreConnectTask>& task);
    void checkConnTask(const sp<PreConnectTask>& task);
    void setPunchStep(const sp<PreConnectTask>& task, ConnectMode mode, ConnectingStep step,
                      int kind);
    // Starts a new punch helper for the task; a helper that cannot start
    // ends the task, so a later status can try again.
    void restartPunchHelper(const sp<PreConnectTask>& task);

    TevoService* const service_;
    DefaultKeyedVector<String8, sp<PreConnectTask>> tasks_;
};

}  // namespace mirado
