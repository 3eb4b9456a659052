// TevoService: the centre of the relay's P2P layer. It owns the table of
// known cameras (TevoDevice, never removed while it lives), the network
// thread that runs the event loop of its MyUsageEnvironment, the components
// on that thread (LAN search, DNS resolver, location-server name resolver,
// pre-connection, hole keeper, cloud-token handler, the table of P2P-server
// handlers, empty in this relay) and the location-server
// and P2P-server clients, each on a thread of its own. It turns what they
// learn into one state value per device and reports every change to its
// NotifyListener.
//
// Life cycle: Create (init: environment, components, network thread and
// both client threads) -> start (components started on the network thread)
// -> addGID and data channels -> stop -> release of the last reference.
// A stopped service cannot be started again.
//
// Threads: Create, start, stop and addGID from the application's thread;
// the data channels' entries (connect2, getId, getDevState, pre-connect
// results, forward requests) from their loopers; the client callbacks from
// the client threads; the LAN search callbacks and the posted work on the
// network thread. Every operation is safe from any of these threads.
//
// Locking: one service mutex (lock()) guards the device table, the id
// counter, the service state and every device's state, search flow and
// pre-connect result; it is never held while a server client is called,
// while the LAN search's table is asked, or while the listener runs. Notifications are queued under
// the mutex in the order the changes happen and delivered after it is released, one at a time and
// in that order; a listener may call back into the service (its own notifications follow once it
// returns).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "relay/foundation/keyed_vector.h"
#include "relay/foundation/mutex.h"
#include "relay/foundation/ref_base.h"
#include "relay/foundation/string8.h"
#include "relay/net/dns_resolver.h"
#include "relay/net/lan_search.h"
#include "relay/net/usage_environment.h"
#include "relay/net/zelwire/lbs_svr_conn.h"
#include "relay/net/zelwire/service_callbacks.h"
#include "relay/net/zelwire/tevo_lbs_handler.h"
#include "relay/net/zelwire/zel_svr_conn.h"
#include "relay/p2p/p2p_types.h"
#include "relay/p2p/pre_connect_helper.h"
#include "relay/p2p/pre_connect_hole_keeper.h"
#include "relay/p2p/tevo_cloud_svr_handler.h"
#include "relay/p2p/tevo_device.h"
#include "relay/p2p/zel_svr_handler.h"

namespace mirado {

// Notify kinds (what) of NotifyListener::notify.
enum TevoNotifyKind : int {
    TEVO_NOTIFY_DEV_STATE = 1,     // value1: the new state; obj: the device identifier
    TEVO_NOTIFY_PUSH_SERVER = 2,   // obj: "id:address:port"
    TEVO_NOTIFY_FUN_INFO = 5,      // obj: const TevoFunInfo*
    TEVO_NOTIFY_LBS_OLD_NEW = 7,   // value1: the flag; obj: the device identifier
    TEVO_NOTIFY_DEV_VERSION = 8,   // obj: "id---version"
    TEVO_NOTIFY_DEV_LBS_TIME = 9,  // obj: "id---time"
    TEVO_NOTIFY_CLOUD = 10,        // value1, value2: the response's int; obj: its text
};

// Device state values (TevoDevice::getDevState, notify kind 1).
enum TevoDevState : int {
    TEVO_STATE_UNKNOWN = 0,
    TEVO_STATE_LAN = 1,             // found in the LAN
    TEVO_STATE_ONLINE = 2,          // online at its P2P server, not in the LAN
    TEVO_STATE_ONLINE_AND_LAN = 3,  // online at its P2P server and in the LAN
    TEVO_STATE_OFFLINE = -1,
    TEVO_STATE_STATUS_3 = -5299,  // the P2P server's status 3
    TEVO_STATE_LOST = -2,
};

class DeviceTask;

// The record of notify kind 5: both texts are valid during the call only.
struct TevoFunInfo {
    const char* id;
    const char* text;
};

// Told of every device change. Called on the thread that made the change
// (or on another that was delivering at the time), with no lock of the
// service held; obj is valid during the call only. A listener may call the
// service's queries and addGID, but not stop or release it.
class NotifyListener : public RefBase {
  public:
    virtual void notify(int what, int value1, int value2, const void* obj) = 0;
};

class TevoService : public RefBase,
                    public CallBackServiceInfo,
                    public ZelSvrInfoCallBack,
                    public LanSearchOwner,
                    public LbsAddressSink {
  public:
    // Service states.
    static constexpr int kStateConstructed = -19;
    static constexpr int kStateStopped = 0;
    static constexpr int kStateInitialised = 1;
    static constexpr int kStateStarted = 2;

    // Constructs and initialises a service; null (logged) when the
    // environment, the network thread or the client threads cannot start.
    static sp<TevoService> Create(const sp<NotifyListener>& listener);

    // -1 when not initialised, stopped, or the start cannot be posted to
    // the network thread; 1 when already started; 0 after starting.
    int start();
    // Stops the server clients (P2P-server client first), the components
    // (on the network thread) and the network thread, and waits for all of
    // them. Returns 0; a second call does nothing.
    int stop();
    int state();
    bool started();

    // The started service, null while none is started. Any thread.
    static sp<TevoService> getTevoService();
    static const char* CurrentVersion() { return "common@4.1.55 #r2"; }
    // Copies the first P2P-server handler's address; -1 (none in this
    // relay).
    int getOneOfZel(char* address, int size);

    // Devices. Identifiers are 1 to 32 characters; others are refused (-1).
    // 0 new, 1 already known, -1 refused.
    int addGID(const char* id);
    int createDevice(sp<TevoDevice>* out, const char* id);
    int connect2(sp<TevoDevice>* out, const char* id, int, unsigned);
    void disconnecting(const sp<TevoDevice>&) {}
    // 0 for a null or unknown identifier.
    int getDevState(const char* id);
    // Whether the LAN search has the device; when it has, its LAN record is
    // attached to the device.
    bool inLanDevice(const sp<TevoDevice>& device);
    bool getUDPPreConnectRs(sp<TevoDevice>& device, sp<Connection1>* socket, ConnectMode& mode,
                            char* address, int size, uint16_t& port);
    bool getTCPPreConnectRs(sp<TevoDevice>& device, ConnectMode& mode, char* address, int size,
                            uint16_t& port);
    // -2 for a null or unknown identifier.
    int getDevLbsTime(const char* id);
    bool chkReportOnlineDev(const char* id);
    bool chkDevHasFunList(const char* id);
    // -1 for a null identifier or one without a forward type.
    int getDevFwdType(const char* id);
    void setDevFwdType(const char* id, int type);
    int getLanConnType();
    // Stores and returns 2 for 2, else 4.
    int setLanConnType(int type);
    void removeDevice(const sp<TevoDevice>&) {}
    // The device with that identifier, null when unknown.
    sp<TevoDevice> findDevice(const char* id);

    // Ids: every id of the P2P layer comes from this counter.
    unsigned int getId();
    sp<MyUsageEnvironment>& envir() { return mEnv; }
    sp<NotifyListener>& getListener() { return mListener; }
    sp<SearchHandler>& getSearchHandler() { return mSearchHandler; }
    sp<DNSResolver>& getDNSResolver() { return mDnsResolver; }
    sp<TevoCloudSvrHandler>& getCloudSvrHandler() { return mCloudHandler; }
    sp<PreConnectHelper>& getPreConnectHelper() { return mPreConnectHelper; }
    sp<PreConnectHoleKeeper>& getHoleKeeper() { return mHoleKeeper; }
    // The service mutex, for the pre-connection and the hole keeper, which
    // read and write devices' pre-connect results under it.
    Mutex& lock() { return mLock; }
    // The device table in table order, for the hole keeper; mLock held.
    const DefaultKeyedVector<String8, sp<TevoDevice>>& devicesLocked() const { return mDevices; }

    // Forwarders to the server clients.
    bool getZelInfoByDevId(const char* id, char* address, int& port);
    bool getDevZelsvrState(const char* id);
    bool getStInfoByDevId(const char* id, char* address, int& port);
    int reqDevFwdInfo(const char* id, int type);
    bool chkDevFwdReq(int requestId, tagFwdRespInfo* answer);
    void cancelDevFwdInfo(const char* id, int requestId);
    void sendtoWakeUpDev(const char* id);
    bool getLbsState();
    void setLbsIp(const char* address, int spare) override;

    // Settings.
    int setStatusAutoUpdate(bool on, int intervalMs);
    int getStatusAutoUpdateInterval();
    // The process-wide print flag (relay/net/print_flag.h); needs no service.
    static void setPrintFlagIos(bool print);
    int lookUpState() { return 0; }
    int setNetworkType(int, bool) { return 0; }
    int networkChangeTo(int, bool) { return 0; }
    int setLocalIP(const char*) { return 0; }
    int parseAlarmInfo(const char*, char*) { return 0; }
    int doDns(const char*) { return 0; }
    int getLBSDNSFlow() { return 0; }
    int doTest(sp<DeviceTask>*, const char*) { return 0; }
    void addCloudVas(int) {}

    // CallBackServiceInfo: the P2P-server client's thread.
    void callBackDevState(const char* id, int status, bool report) override;
    void callBackUpnpInfo(const char* id, const char* address, int port) override;
    void callBackDevFunInfo(const char* id, const char* text) override;
    void callBackDevEncType(const char* id, int type) override;
    // ZelSvrInfoCallBack: the location-server client's thread.
    void callBackZelInfo(tagLbsMsgResp answer) override;
    void callBackNewCloud4Resp(tagNewCloud4Resp response) override;
    void callBackDevVersion(const char* id, const char* version) override;
    void sendToOtherLbs(const char* id, LBS_TYPE type) override;
    void callBackLbsOldOrNew(const char* id, bool flag) override;
    void callDevLbsTime(const char* id, int time) override;
    // Operations the relay itself does not use, for other applications of
    // the service.
    // A data channel's verdict on a device: state 1 while in the LAN, else
    // the code becomes its error code and its state (kind 1 on a change).
    void stateChanged(const sp<TevoDevice>& device, ConnErrCode code);
    // The state as given (kind 1 on a change).
    void onStateChanged(const sp<TevoDevice>& device, int state, bool);
    void callBackPushserverInfo(const char* id, const char* address, int port);
    // "id:address:port" of the device's push server into text (size: its
    // room on entry, the length written on return; 0 for an unknown id).
    void getPushServerInfo(char* text, int& size, const char* id);
    int getDevEncType(const char* id);
    // Type 1 marks the device as one with a function list.
    void setDevEncType(const char* id, int type);
    void setAccountInfo(const char* user, const char* password);
    // Stores the print flag and applies it on the network thread.
    void setPrintFlag1(bool print);
    void setPrintFlag2();
    void setNeedKeepHole(bool) {}
    // Starts the network thread again after stopLoop (never a second one).
    void startLoop();
    // Ends the network thread's loop.
    void stopLoop();
    void onStart();
    // Without a location-server connection: every device loses its
    // pre-connect mode and LAN flag, devices in states 1 to 3 are lost, and
    // the LAN search starts afresh.
    void networkChange();
    // callBackDevState by way of the network thread; the report flag of
    // status 1 marks the device as reported online (any other status clears
    // it).
    void callBackDevState_l(const char* id, int status, bool report);

    // LanSearchOwner: the network thread.
    sp<MyUsageEnvironment> getEnv() override { return mEnv; }
    uint32_t newId() override { return getId(); }
    void inLanDevState(const char* id) override;
    void removeLanDevState(const char* id) override;

  protected:
    explicit TevoService(const sp<NotifyListener>& listener);
    ~TevoService() override;

  private:
    struct PendingNotify {
        int what;
        int value1;
        int value2;
        std::string text;
        std::string text2;  // kind 5: the function text
    };

    int init();
    void shutDown();
    // Clears the stop flag and starts the loop's thread; false (logged)
    // when no thread can be made.
    bool startNetworkThread();
    void schedulerLoop();
    // Starts the location-server client, with the service as its receiver
    // (stopping the client forgets it).
    void startLbsClient();
    // Network thread: the components' start, and their stop as the loop's
    // last piece of work.
    static void onStartTask(void* service);
    static void onStopTask(void* service);
    static void onPreConnectTask(const sp<RefBase>& service, const sp<RefBase>& device);
    static void onPrintFlagTask(void* service);
    static void onLanRestartTask(void* service);
    static void onDevStateTask(const sp<RefBase>& service, const sp<RefBase>& record);
    // Posts the pre-connection start rule for the device.
    void postPreConnect(const sp<TevoDevice>& device);

    // mLock held.
    sp<TevoDevice> findLocked(const char* id);
    // Sets the device's state (not for direct-address devices) and queues
    // kind 1 when it changed.
    void changeStateLocked(const sp<TevoDevice>& device, int state);
    void queueLocked(int what, int value1, int value2, std::string text,
                     std::string text2 = std::string());
    // Delivers the queued notifications; mLock not held.
    void flushNotifications();

    Mutex mLock;
    // P2P-server handlers by server address; nothing in the relay makes one.
    KeyedVector<String8, sp<ZelSvrHandler>> mZelHandlers;
    DefaultKeyedVector<String8, sp<TevoDevice>> mDevices;
    DefaultKeyedVector<String8, String8> mFunListDevices;
    DefaultKeyedVector<String8, int> mFwdTypes{-1};
    DefaultKeyedVector<String8, int> mReportedOnline;
    sp<NotifyListener> mListener;
    sp<MyUsageEnvironment> mEnv;
    sp<SearchHandler> mSearchHandler;
    sp<DNSResolver> mDnsResolver;
    sp<TevoLBSHandler> mLbsHandler;
    sp<PreConnectHelper> mPreConnectHelper;
    sp<PreConnectHoleKeeper> mHoleKeeper;
    sp<TevoCloudSvrHandler> mCloudHandler;
    int mStatusIntervalMs = 5000;
    bool mStatusAutoUpdate = false;
    uint32_t mIdCounter = 0;
    int mState = kStateConstructed;
    ZelSvrConn mZelSvrConn;
    LbsSvrConn mLbsSvrConn;
    int mLanConnType = CONNECT_MODE_LAN_UDT;
    std::atomic<bool> mStopFlag{false};
    std::thread mNetworkThread;
    std::mutex mStopLock;  // one stop (or destruction) at a time
    std::atomic<bool> mComponentsStopped{false};
    bool mPrintFlag = true;        // mLock
    std::string mAccountUser;      // mLock
    std::string mAccountPassword;  // mLock

    std::deque<PendingNotify> mPending;  // mLock
    bool mDelivering = false;            // mLock
};

}  // namespace mirado
