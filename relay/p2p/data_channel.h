// DataChannel: one live connection to one camera. It owns a message looper
// ("TevoDChannel"), keeps the channel's metadata (device id, user,
// password, channel number, stream and data type), finds a path to the
// camera through two connect-and-login flows that may run side by side (the
// peer flow over the LAN or a pre-connected address, the forward flow over
// the forwarding server), arbitrates their logins, reads the stream into its
// DataChannelIOCtrl and reports everything to one OnDataChannelListener.
//
// Threads: the looper thread runs every message, the path choice, the flows
// and the reading loop. start, stop, the setters and the send operations
// may be called from any thread; they take the state mutex. Listener
// callbacks run on the looper thread and never with the state mutex held,
// so a callback may call stop, sendData or sendData2 of its own channel
// (stop called there posts the stop and returns; from any other thread stop
// waits until the channel has stopped, or at most 10 s: afterStopped tells
// the listener's owner when it may free it).
//
// Failures reach the listener as one onDisconnected code per restart
// (see the codes below); -5001 (forwarding over the reliable transport
// unusable) is kept back only while another path is still being tried.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/foundation/a_buffer.h"
#include "relay/foundation/a_handler_reflector.h"
#include "relay/foundation/a_looper.h"
#include "relay/foundation/a_message.h"
#include "relay/foundation/mutex.h"
#include "relay/foundation/ref_base.h"
#include "relay/net/connection.h"
#include "relay/p2p/conn_channel.h"
#include "relay/p2p/data_channel_io_ctrl.h"
#include "relay/p2p/data_channel_listener.h"
#include "relay/p2p/owsp_packet.h"
#include "relay/p2p/p2p_types.h"
#include "relay/p2p/tevo_device.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {

// Codes reported through onDisconnected beyond the socket errors and the
// device's own login codes.
enum DataChannelError : int {
    DC_ERR_DEVICE_LOST = -2,
    DC_ERR_LOGIN_BAD_LENGTH = -8,
    DC_ERR_LOGIN_NO_REPLY = -9,
    DC_ERR_LOGIN_FAILED = -10,
    DC_ERR_SERVICE_REFUSED = -12,
    DC_ERR_LOGIN_REFUSED = -20,
    DC_ERR_FWD_TCP = -5000,
    DC_ERR_FWD_UDT = -5001,
    DC_ERR_FWD_OTHER = -5002,
    DC_ERR_NO_LBS = -5401,
    DC_ERR_NO_P2P_SERVER = -5402,
    DC_ERR_SEARCH_ENDED_CONNECTED = -5404,
    DC_ERR_SEARCH_ENDED = -4110,
    DC_ERR_OPEN_FAILED = 5001,
    DC_ERR_LAN_FAILED = 5110,
    DC_ERR_READ_TIMEOUT = 5540,
    DC_ERR_MODE_UNUSABLE = 5555,
    DC_ERR_MODE_CONNECT_FAILED = 5556,
    DC_ERR_PEER_CONNECT = 5810,
    DC_ERR_FWD_CONNECT = 6110,
};

class DataChannel : public RefBase, public StreamOwner {
  public:
    // Looper messages.
    enum {
        kWhatStart = 1,
        kWhatStop = 2,
        kWhatSpecifiedMode = 3,
        kWhatWaitWakeUp = 4,
        kWhatWaitFlow = 5,
        kWhatReconnecting = 6,
        kWhatOpenForward = 7,
        kWhatSendRemaining = 8,
        kWhatReading = 9,
        kWhatPreRestart = 10,
        kWhatRestart = 11,
        kWhatDisconnected = 13,
        kWhatPeerConnectCheck = 14,
        kWhatPeerLogin = 15,
        kWhatFwdAddress = 16,
        kWhatFwdConnectCheck = 17,
        kWhatFwdLogin = 18,
        kWhatStreamFormat = 21,
        kWhatAuthorized = 22,
        kWhatOnConnected = 23,
        kWhatOnModeChanged = 24,
        kWhatRunFunction = 25,
        kWhatKeepAlive = 26,
        kWhatResetPath = 27,
        kWhatFwdPoll = 28,
        kWhatFwdRelogin = 29,
        kWhatPeerRelogin = 30,
        kWhatStartVideo = 31,
        kWhatAppStream = 32,
        kWhatPanoUpload = 33,
    };

    static sp<DataChannel> Create(const sp<TevoService>& service, unsigned id);

    // The first call makes the stream parser for the listener and tells it
    // onIOCtrl(1229, 1); later calls hand the new listener to the parser.
    void setDataChannelListener(OnDataChannelListener* listener);
    // 1 while started, stopping or already set; -1 for an id outside 6..32
    // characters; else 0. Ids beginning "hs" use built credentials.
    int setMetaData(const char* id, int idLen, const char* user, int userLen, const char* password,
                    int passwordLen, int channel, int streamType, int dataType);
    // The camera at a direct address (TCP, mode 16), as device "0".
    int setMetaData2(const char* ip, uint16_t port, const char* user, int userLen,
                     const char* password, int passwordLen, int channel, int streamType,
                     int dataType);
    // Setters that need a channel not yet started: -1 once started.
    int setSpecifiedMode(ConnectMode mode);
    int setAliveInterval(int seconds);
    int setReconnectable(bool on);
    int setModeChangeable(bool on);
    int setAuthMode(int mode);
    // Read time-out, clamped to 10..32 s; any time.
    int setTimeout(int seconds);
    int setLongFlag(int flag);

    // -1 without metadata, -2 when the service is not started, else 0.
    int start();
    // 0; the channel stops (see the header comment for the threads). From
    // another thread than the looper's it waits at most 10 s of the relay's
    // clock for the looper to run the stop, then returns all the same.
    int stop();
    // Runs `release` once the looper can no longer call the listener: at once
    // when the channel was never started or its stop has run; otherwise on
    // the looper right after the stop has run (or when the channel is
    // destroyed). For the owner of the listener, which must not free it
    // while a stop that gave up waiting is still pending. Any thread.
    void afterStopped(std::function<void()> release);
    // Posts a restart; -1 unless started with metadata.
    int reStart();

    int getChannelNO() const { return channel_; }
    int getStreamType() const { return streamType_; }
    int getDataType() const { return dataType_; }
    const char* getDeviceId() const { return deviceId_; }
    int getDeviceInfo(_TLV_V_DeviceInfo* out);
    // The device's encryption type (0 before start); any thread but from
    // under the state lock, which it takes.
    int getDevEncType();
    // The device's encryption configuration, kept in its record; zeros and
    // nothing stored without a device. Same threads as getDevEncType.
    void getEncCfg(int& index1, int& index2, int& value, int& type);
    void setEncCfg(int index1, int index2, int value, int type);
    int getPlayBackStreamType();
    ConnectMode getConnectMode();
    sp<DataChannelIOCtrl> getIOCtrl();
    int getModeValue(int mode) const;
    long long getDevRealTime();
    void setDevRealTime(long long value);

    // Sending (any thread). 0 sent or queued, -1 refused or failed, -100
    // refused for the device. Lengths above 65535 are refused.
    int sendData(const uint8_t* data, unsigned length);
    int sendData2(uint16_t command, const uint8_t* body, size_t length);
    int sendDsData(const sp<ABuffer>& packet);
    int sendAliveReq();
    // The bytes written, 0 (not started, no connection, a write pending, or
    // nothing written on TCP) or -1 (nothing written on reliable UDP).
    int sendData3(uint16_t command, const uint8_t* body, size_t length);
    // Talk-back frames, queued for the looper to send (caller's thread).
    void sendVideoToBuff(uint32_t seq, bool isIFrame, uint32_t time, const uint8_t* data,
                         size_t length);
    void sendAudioToBuff(uint32_t seq, uint32_t time, const uint8_t* data, size_t length);
    uint32_t nextAppVideoSeq() { return ++appVideoSeq_; }
    uint32_t nextAppAudioSeq() { return ++appAudioSeq_; }
    size_t queuedAppVideoFrames();
    // Copies bytes into the parser (not used by the reading loop).
    void onDSData(const uint8_t* data, unsigned long length);
    // The free part of the parser's buffer, which is emptied first when it
    // is full (video then waits for an I-frame). Null and 0 without a
    // listener. Not from under the state lock.
    void getReadBuffer(char** where, uint32_t& room);

    // Entry points for the flows (looper thread).
    int onConnected(ConnType type, ConnectMode mode, const char* ip, uint16_t port,
                    long long timeUs);
    int onAuth(ConnType type, int auth, const sp<Connection>& connection, long long timeUs);
    void onConnectFailed(ConnType type, ConnectingFlow flow, ConnErrCode code);
    void onDisconnected(ConnType type, ConnErrCode code);
    void postMessage(int what, long long delayUs);
    sp<AMessage> newMessage(int what);
    void updateOpenVideProState(int value);
    void callBackDevEncType(int type);
    void incClient();
    void decClient();
    void setLoginPermit(int permit) { loginPermit_ = permit; }
    bool isReconnecting() const { return reconnecting_; }
    bool loginSkipped() const { return authSkipped_; }
    int loginWaitMs() const { return loginWaitMs_; }
    const char* user() const { return user_; }
    const char* password() const { return password_; }
    sp<TevoDevice> device() const { return device_; }
    sp<TevoService> service() const { return service_; }
    unsigned id() const { return id_; }

    // StreamOwner.
    void SetDevDisconn(bool closed, int code) override;
    void clearAppSequences() override;

    void onMessageReceived(const sp<AMessage>& msg);

  protected:
    DataChannel(const sp<TevoService>& service, unsigned id);
    ~DataChannel() override;

  private:
    // The state mutex, held through a guard that, on the looper thread,
    // keeps listener calls back until it is released.
    class StateLock {
      public:
        explicit StateLock(DataChannel* channel);
        ~StateLock();
        StateLock(const StateLock&) = delete;
        StateLock& operator=(const StateLock&) = delete;

      private:
        DataChannel* channel_;
        bool outer_;
    };
    // Calls the listener now, or after the state mutex is released when
    // the looper holds it.
    void callListener(std::function<void(OnDataChannelListener*)> call);
    void runDeferred();
    void runAfterStopped();
    bool onLooperThread() const;

    void onStart();
    void onStopSteps();
    void onReStart();
    void onSpecifiedMode();
    void onWaitingWakeUpFinish();
    void onWaitingFlowFinish();
    void selectConnMode();
    void openForwardTask();
    void onPreReStart();
    void onForwardPoll();
    void reportDisconnected(int code, bool evenUdtForward = false);
    void onDisconnectedMessage(const sp<AMessage>& msg);
    void ensurePeerFlow();
    void runPeerFlow(ConnectMode mode, const char* ip, uint16_t port, ConnectingFlow flow,
                     const sp<Connection1>& socket);
    // Stop a flow: login time 0, state -1 and (forward) the request cancelled.
    void stopFlowPeer();
    // Stops the replaced peer flow that held the taken connection (state lock
    // held).
    void releaseTakenPeer();
    // Both flows stopped, the connection dropped (state mutex held).
    void dropPath();
    // Metadata may be set only once, before start (logs the refusal).
    bool metaDataRefused();
    void stopFlowFwd();
    void takeConnection(ConnType type, const sp<Connection>& connection, long long timeUs);
    void startReading();

    // The device under the state lock (not held by the caller).
    sp<TevoDevice> lockedDevice();

    // Reading and writing.
    void onReading();
    void readClosed(int code);
    int sendingData(const uint8_t* data, size_t length);  // state mutex held
    // A partial write or a begun talk-back packet waits to be finished
    // (state mutex held; takes the app-stream mutex).
    bool writeInProgress();
    void sendRemainingData();
    void sendVideoOrAudioToDev();
    // 1 sent whole, 0 kept for the next pass, -1 the read side was closed.
    int sendOneNode();
    void resetAppStream();  // app-stream mutex held
    // One step of the panorama-file upload (message 33).
    void sendPanoModelTest();

    const sp<TevoService> service_;
    const unsigned id_;
    sp<ALooper> looper_;
    sp<AHandlerReflector<DataChannel>> handler_;
    std::atomic<OnDataChannelListener*> listener_{nullptr};
    sp<DataChannelIOCtrl> ioCtrl_;
    sp<TevoDevice> device_;

    Mutex lock_;
    std::atomic<std::thread::id> looperThread_{};
    bool lockedOnLooper_ = false;                                        // looper thread only
    std::vector<std::function<void(OnDataChannelListener*)>> deferred_;  // looper thread only

    // Metadata.
    char deviceId_[80] = {};
    char user_[33] = {};
    char password_[17] = {};
    int channel_ = 0;
    int streamType_ = 0;
    int dataType_ = 0;
    bool haveMetaData_ = false;

    // Lifecycle.
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    bool stopDone_ = false;
    std::mutex stopMutex_;
    std::condition_variable stopDoneCond_;
    std::vector<std::function<void()>> afterStop_;  // stopMutex_
    bool connected_ = false;
    bool reading_ = false;
    bool reconnecting_ = false;
    bool disconnectReported_ = false;
    std::atomic<bool> deviceClosed_{false};
    bool rawModeValue_ = false;

    // Options.
    bool reconnectable_ = true;
    bool modeChangeable_ = true;
    bool authSkipped_ = false;
    ConnectMode specifiedMode_ = CONNECT_MODE_NONE;
    int64_t aliveIntervalUs_ = 2'000'000;
    std::atomic<int64_t> readTimeoutUs_{20'000'000};
    int loginWaitMs_ = 20'000;
    bool longStream_ = false;

    // Flows.
    sp<ConnChannelPeer> peer_;
    // A peer flow whose connection the channel took and that a new attempt
    // replaced: kept until that connection goes, so its client count is
    // given back then.
    sp<ConnChannelPeer> takenPeer_;
    sp<ConnChannelFWD> fwd_;
    int peerState_ = 0;
    int fwdState_ = 0;
    int64_t peerLoginTime_ = 0;  // seconds
    int64_t fwdLoginTime_ = 0;   // seconds
    int fwdRequestId_ = -1;
    int64_t fwdRequestTimeUs_ = 0;
    int preferredFwdType_ = CONNECT_MODE_FWD_TCP;
    int64_t preConnectWaitStart_ = 0;  // seconds; 0 none
    int64_t startTime_ = 0;            // seconds
    int64_t lastWakeUpUs_ = 0;

    // The connection taken.
    sp<Connection> connection_;
    ConnectMode currentMode_ = CONNECT_MODE_NONE;
    int loginResult_ = 0;
    int loginPermit_ = 0;
    _TLV_V_DeviceInfo deviceInfo_ = {};
    bool haveDeviceInfo_ = false;
    int64_t restartTimeUs_ = 0;
    int64_t connectTimeUs_ = 0;

    // Reading and writing.
    int64_t lastDataUs_ = 0;
    int64_t rateWindowUs_ = 0;
    uint32_t rateBytes_ = 0;
    uint64_t totalBytes_ = 0;
    int64_t lastKeepAliveUs_ = 0;
    sp<ABuffer> pendingWrite_;

    // App stream (talk-back), own mutex.
    std::mutex appLock_;
    std::list<sp<ABuffer>> appQueue_;
    sp<ABuffer> appPartial_;
    size_t appVideoCount_ = 0;
    bool appNeedIFrame_ = true;
    std::atomic<uint32_t> appVideoSeq_{0};
    std::atomic<uint32_t> appAudioSeq_{0};

    FILE* panoFile_ = nullptr;  // looper thread only

    long long devRealTime_ = 0;
    int64_t devRealTimeSetUs_ = 0;
};

}  // namespace mirado
