#include "relay/p2p/data_channel.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/settings.h"
#include "relay/foundation/clock.h"
#include "relay/foundation/mir_log.h"
#include "relay/foundation/rc4.h"
#include "relay/net/print_flag.h"

namespace mirado {
namespace {

constexpr const char* kTag = "DataChannel";

int64_t nowUs() {
    return ALooper::GetNowUs();
}

int64_t nowSeconds() {
    return ALooper::GetNowUs() / 1'000'000;
}

bool startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The credentials of "hs" cameras: Base64 of RC4 over a fixed word, keyed
// with a fixed prefix and the device id.
void buildHsCredential(const char* settingName, const char* word, const char* id, char* out,
                       size_t size) {
    const std::string text = brevalt::settingString(settingName, word);
    const std::string key = brevalt::settingString("BREVALT_HS_KEY_PREFIX", "zw") + std::string(id);
    rc4_state state;
    rc4_init(&state, key.data(), static_cast<int>(key.size()));
    uint8_t encoded[64] = {};
    const int n = static_cast<int>(text.size() < 40 ? text.size() : 40);
    rc4_base64_encrypt(&state, reinterpret_cast<const uint8_t*>(text.data()), encoded, n);
    memset(out, 0, size);
    memcpy(out, encoded, strnlen(reinterpret_cast<char*>(encoded), size - 1));
}

}  // namespace

// ---- the state lock and deferred listener calls ----

DataChannel::StateLock::StateLock(DataChannel* channel) : channel_(channel) {
    channel_->lock_.lock();
    outer_ = channel_->onLooperThread() && !channel_->lockedOnLooper_;
    if (outer_) channel_->lockedOnLooper_ = true;
}

DataChannel::StateLock::~StateLock() {
    if (outer_) channel_->lockedOnLooper_ = false;
    channel_->lock_.unlock();
    if (outer_) channel_->runDeferred();
}

bool DataChannel::onLooperThread() const {
    return looperThread_.load() == std::this_thread::get_id();
}

void DataChannel::callListener(std::function<void(OnDataChannelListener*)> call) {
    if (onLooperThread() && lockedOnLooper_) {
        deferred_.push_back(std::move(call));
        return;
    }
    if (OnDataChannelListener* l = listener_.load()) call(l);
}

void DataChannel::runDeferred() {
    while (!deferred_.empty()) {
        auto calls = std::move(deferred_);
        deferred_.clear();
        for (auto& call : calls)
            if (OnDataChannelListener* l = listener_.load()) call(l);
    }
}

// ---- construction ----

sp<DataChannel> DataChannel::Create(const sp<TevoService>& service, unsigned id) {
    sp<DataChannel> channel = new DataChannel(service, id);
    channel->looper_ = new ALooper;
    channel->looper_->setName("TevoDChannel");
    channel->looper_->start();
    channel->handler_ = new AHandlerReflector<DataChannel>(channel.get());
    channel->looper_->registerHandler(channel->handler_);
    return channel;
}

DataChannel::DataChannel(const sp<TevoService>& service, unsigned id) : service_(service), id_(id) {
    peer_ = new ConnChannelPeer(this, id_);
}

DataChannel::~DataChannel() {
    {
        StateLock hold(this);
        onStopSteps();
    }
    if (looper_ != nullptr) {
        if (handler_ != nullptr) looper_->unregisterHandler(handler_->id());
        looper_->stop();
    }
    {
        std::lock_guard<std::mutex> app(appLock_);
        resetAppStream();
    }
    if (panoFile_ != nullptr) fclose(panoFile_);
    // With the looper gone nothing can reach the listener any more.
    runAfterStopped();
    __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, dtor, exit", id_);
}

// ---- metadata and options ----

void DataChannel::setDataChannelListener(OnDataChannelListener* listener) {
    bool first = false;
    {
        StateLock hold(this);
        listener_.store(listener);
        if (ioCtrl_ == nullptr) {
            ioCtrl_ = new DataChannelIOCtrl(listener, id_, this);
            ioCtrl_->setDataBuffer(0x100000);
            ioCtrl_->setStreamInfo(deviceId_, dataType_);
            first = true;
        } else {
            ioCtrl_->setOnDataChannelListener(listener);
        }
    }
    if (first && listener != nullptr) {
        const int32_t one = 1;
        listener->onIOCtrl(1229, &one, 4);
    }
}

bool DataChannel::metaDataRefused() {
    if (!started_ && !haveMetaData_ && !stopping_) return false;
    __mir_log_print(MIR_LOG_ERROR, kTag,
                    "err setMetaData ,mStarted = %d,_haveMetaData = %d,m_bIsStoping = %d",
                    started_.load(), haveMetaData_, stopping_.load());
    return true;
}

int DataChannel::setMetaData(const char* id, int idLen, const char* user, int userLen,
                             const char* password, int passwordLen, int channel, int streamType,
                             int dataType) {
    StateLock hold(this);
    if (metaDataRefused()) return 1;
    if (id == nullptr || idLen < 6 || idLen > 32) {
        __mir_log_print(MIR_LOG_ERROR, kTag, "id: %u, setMetaData, id2(%.*s) invalid", id_,
                        id != nullptr && idLen > 0 ? (idLen < 40 ? idLen : 40) : 0,
                        id != nullptr ? id : "");
        haveMetaData_ = false;
        return -1;
    }
    specifiedMode_ = CONNECT_MODE_NONE;
    memset(&deviceInfo_, 0, sizeof deviceInfo_);
    memset(deviceId_, 0, sizeof deviceId_);
    memcpy(deviceId_, id, strnlen(id, static_cast<size_t>(idLen)));
    memset(user_, 0, sizeof user_);
    memset(password_, 0, sizeof password_);
    if (!startsWith(deviceId_, "hs")) {
        if (user != nullptr && userLen > 0)
            memcpy(user_, user, strnlen(user, static_cast<size_t>(userLen < 32 ? userLen : 32)));
        if (password != nullptr && passwordLen > 0)
            memcpy(password_, password,
                   strnlen(password, static_cast<size_t>(passwordLen < 16 ? passwordLen : 16)));
    } else {
        buildHsCredential("BREVALT_HS_USER_WORD", "service", deviceId_, user_, sizeof user_);
        buildHsCredential("BREVALT_HS_PASSWORD_WORD", "monitor", deviceId_, password_,
                          sizeof password_);
    }
    channel_ = channel < 64 && channel >= 0 ? channel : 0;
    streamType_ = longStream_ ? 7 : static_cast<uint16_t>(streamType);
    dataType_ = dataType;
    if (ioCtrl_ != nullptr) {
        ioCtrl_->setDataBuffer(streamType_ == 3 && !longStream_ ? 0x10000 : 0x100000);
        ioCtrl_->setStreamInfo(deviceId_, dataType_);
    }
    rawModeValue_ = streamType >= 0x10000 && streamType <= 0x1FFFF;
    haveMetaData_ = true;
    haveDeviceInfo_ = false;
    return 0;
}

int DataChannel::setMetaData2(const char* ip, uint16_t port, const char* user, int userLen,
                              const char* password, int passwordLen, int channel, int streamType,
                              int dataType) {
    {
        StateLock hold(this);
        if (metaDataRefused()) return 1;
        if (ip == nullptr || strnlen(ip, 128) <= 5 || port == 0) {
            haveMetaData_ = false;
            return -1;
        }
    }
    // The direct-address device is named "0"; the id check of setMetaData
    // does not apply to it.
    int r = setMetaData("0000000", 7, user, userLen, password, passwordLen, channel, streamType,
                        dataType);
    if (r != 0) return r;
    StateLock hold(this);
    memset(deviceId_, 0, sizeof deviceId_);
    deviceId_[0] = '0';
    if (ioCtrl_ != nullptr) ioCtrl_->setStreamInfo(deviceId_, dataType_);
    device_ = TevoDevice::Create("0");
    if (device_ == nullptr) {
        haveMetaData_ = false;
        return -1;
    }
    device_->setTCPPreConnectRs(CONNECT_MODE_TCP, ip, port);
    device_->setNextFlow(SEARCH_FLOW_PRECONNECTED);
    specifiedMode_ = CONNECT_MODE_TCP;
    return 0;
}

int DataChannel::setSpecifiedMode(ConnectMode mode) {
    StateLock hold(this);
    if (started_) return -1;
    specifiedMode_ = mode;
    __mir_log_print(MIR_LOG_INFO, kTag, "id:%u :setSpecifiedMode mode = %d", id_, mode);
    return 0;
}

int DataChannel::setAliveInterval(int seconds) {
    StateLock hold(this);
    if (started_) return -1;
    if (seconds == 0)
        aliveIntervalUs_ = 0;
    else
        aliveIntervalUs_ = static_cast<int64_t>(seconds < 2   ? 2
                                                : seconds > 5 ? 5
                                                              : seconds) *
                           1'000'000;
    return 0;
}

int DataChannel::setReconnectable(bool on) {
    StateLock hold(this);
    if (started_) return -1;
    reconnectable_ = on;
    return 0;
}

int DataChannel::setModeChangeable(bool on) {
    StateLock hold(this);
    if (started_) return -1;
    modeChangeable_ = on;
    return 0;
}

int DataChannel::setAuthMode(int mode) {
    StateLock hold(this);
    if (started_) return -1;
    authSkipped_ = mode == 0;
    return 0;
}

int DataChannel::setTimeout(int seconds) {
    const int s = seconds < 10 ? 10 : seconds > 32 ? 32 : seconds;
    readTimeoutUs_.store(static_cast<int64_t>(s) * 1'000'000);
    return 0;
}

int DataChannel::setLongFlag(int flag) {
    StateLock hold(this);
    longStream_ = flag != 0;
    if (longStream_) streamType_ = 7;
    return 0;
}

// ---- start, stop, restart ----

int DataChannel::start() {
    StateLock hold(this);
    if (!haveMetaData_) return -1;
    if (service_ == nullptr || !service_->started()) return -2;
    if (started_) return 0;
    started_ = true;
    startTime_ = nowSeconds();
    postMessage(kWhatStart, 0);
    postMessage(kWhatAppStream, 500'000);
    return 0;
}

int DataChannel::stop() {
    {
        StateLock hold(this);
        if (!started_ || stopping_) return 0;
    }
    // The camera is told before the flag stops every send.
    const uint8_t* none = nullptr;
    sendData2(TLV_T_STOP_REQUEST, none, 0);
    {
        StateLock hold(this);
        stopping_ = true;
        haveMetaData_ = false;
    }
    {
        std::lock_guard<std::mutex> done(stopMutex_);
        stopDone_ = false;
    }
    sp<AMessage> msg = newMessage(kWhatStop);
    msg->post();
    if (onLooperThread()) {
        // A listener callback is running on the looper: the stop runs right
        // after it returns.
        __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, stop from a callback, completing after it",
                        id_);
        return 0;
    }
    // Measured on the relay's clock, as every other period of the channel.
    std::unique_lock<std::mutex> wait(stopMutex_);
    const int64_t giveUpUs = nowUs() + 10'000'000;
    while (!stopDone_) {
        const int64_t leftUs = giveUpUs - nowUs();
        if (leftUs <= 0) {
            __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, stop, the looper is still busy", id_);
            break;
        }
        stopDoneCond_.wait_for(wait,
                               std::chrono::nanoseconds(GetClock().realWaitNs(leftUs * 1000)));
    }
    return 0;
}

void DataChannel::afterStopped(std::function<void()> release) {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // Started and not yet stopped, or a stop posted that the looper has
        // not run: the looper may still reach the listener.
        if (started_ || (stopping_ && !stopDone_)) {
            afterStop_.push_back(std::move(release));
            return;
        }
    }
    release();
}

void DataChannel::runAfterStopped() {
    std::vector<std::function<void()>> releases;
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        releases.swap(afterStop_);
    }
    for (auto& release : releases) release();
}

int DataChannel::reStart() {
    StateLock hold(this);
    if (!started_ || !haveMetaData_) return -1;
    postMessage(kWhatPreRestart, 0);
    return 0;
}

sp<AMessage> DataChannel::newMessage(int what) {
    return new AMessage(static_cast<uint32_t>(what), handler_ != nullptr ? handler_->id() : 0);
}

void DataChannel::postMessage(int what, long long delayUs) {
    if (stopping_) return;
    newMessage(what)->post(delayUs);
}

void DataChannel::onStopSteps() {
    if (!started_) return;
    started_ = false;
    if (service_ != nullptr && device_ != nullptr) service_->disconnecting(device_);
    dropPath();
}

// ---- messages ----

void DataChannel::onMessageReceived(const sp<AMessage>& msg) {
    looperThread_.store(std::this_thread::get_id());
    const int what = static_cast<int>(msg->what());
    if (what == kWhatStop) {
        {
            StateLock hold(this);
            onStopSteps();
        }
        {
            std::lock_guard<std::mutex> done(stopMutex_);
            stopDone_ = true;
            stopDoneCond_.notify_all();
        }
        runAfterStopped();
        return;
    }
    if (!started_ || stopping_) return;
    switch (what) {
        case kWhatStart:
            onStart();
            break;
        case kWhatSpecifiedMode:
            onSpecifiedMode();
            break;
        case kWhatWaitWakeUp:
            onWaitingWakeUpFinish();
            break;
        case kWhatWaitFlow:
            onWaitingFlowFinish();
            break;
        case kWhatReconnecting:
            if (!deviceClosed_) postMessage(kWhatRestart, 10'000);
            break;
        case kWhatOpenForward:
            openForwardTask();
            break;
        case kWhatSendRemaining:
            sendRemainingData();
            break;
        case kWhatReading:
            onReading();
            break;
        case kWhatPreRestart:
            onPreReStart();
            break;
        case kWhatRestart:
            onReStart();
            break;
        case kWhatDisconnected:
            onDisconnectedMessage(msg);
            break;
        case kWhatPeerConnectCheck:
            if (peerState_ != -1 && peer_ != nullptr) peer_->onChnConnectedCheck();
            break;
        case kWhatPeerLogin:
            if (peerState_ != -1 && peer_ != nullptr) peer_->onChnLogining();
            break;
        case kWhatFwdAddress: {
            int32_t result = 0, port = 0;
            AString ip;
            msg->findInt32("result", &result);
            msg->findInt32("fwdPort", &port);
            msg->findString("fwdIp", &ip);
            bool open;
            {
                StateLock hold(this);
                fwdRequestTimeUs_ = 0;
                open = fwdState_ != -1 && !connected_ && fwd_ != nullptr;
            }
            if (open) fwd_->openFwdConnection(result, ip.c_str(), port);
            break;
        }
        case kWhatFwdConnectCheck:
            if (fwdState_ != -1 && fwd_ != nullptr) fwd_->onChnConnectedCheck();
            break;
        case kWhatFwdLogin:
            if (fwdState_ != -1 && fwd_ != nullptr) fwd_->onChnLogining();
            break;
        case kWhatStreamFormat:
            if (ioCtrl_ != nullptr) {
                _TLV_V_StreamDataFormat format = ioCtrl_->streamFormat();
                callListener([format](OnDataChannelListener* l) mutable {
                    l->onAVStreamFormat(format.bytes, 40);
                });
            }
            break;
        case kWhatAuthorized: {
            int32_t rs = 0, permit = 0;
            msg->findInt32("loginRs", &rs);
            msg->findInt32("loginPermit", &permit);
            callListener([rs, permit](OnDataChannelListener* l) { l->onAuthorized(rs, permit); });
            break;
        }
        case kWhatOnConnected:
        case kWhatOnModeChanged: {
            int32_t mode = 0, port = 0;
            AString ip;
            msg->findInt32("connectMode", &mode);
            msg->findInt32("connectingPort", &port);
            msg->findString("connectingIp", &ip);
            const int value = getModeValue(mode);
            const std::string address = ip.c_str();
            if (what == kWhatOnConnected) {
                {
                    StateLock hold(this);
                    connectTimeUs_ = nowUs();
                    lastKeepAliveUs_ = connectTimeUs_;
                }
                __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, kWhatOnConnected(%d)", id_, value);
                callListener([value, address, port](OnDataChannelListener* l) {
                    l->onConnected(value, address.c_str(), static_cast<uint16_t>(port));
                });
            } else {
                __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, kWhatOnModeChanged(%d)", id_, value);
                callListener([value, address, port](OnDataChannelListener* l) {
                    l->onModeChanged(value, address.c_str(), static_cast<uint16_t>(port));
                });
            }
            break;
        }
        case kWhatRunFunction: {
            void* fn = nullptr;
            void* obj = nullptr;
            int32_t cmd = 0;
            msg->findPointer("pfun", &fn);
            msg->findPointer("pobj", &obj);
            msg->findInt32("pcmd", &cmd);
            if (fn != nullptr) reinterpret_cast<void (*)(void*, int)>(fn)(obj, cmd);
            break;
        }
        case kWhatKeepAlive:
            sendAliveReq();
            break;
        case kWhatResetPath: {
            StateLock hold(this);
            connected_ = false;
            peerState_ = 0;
            stopFlowFwd();
        }
            onWaitingFlowFinish();
            break;
        case kWhatFwdPoll:
            onForwardPoll();
            break;
        case kWhatFwdRelogin:
            if (fwd_ != nullptr) fwd_->onReLogin();
            break;
        case kWhatPeerRelogin:
            if (peer_ != nullptr) peer_->onReLogin();
            break;
        case kWhatStartVideo:
            // The start-video request is an empty operation for these cameras.
            break;
        case kWhatAppStream:
            sendVideoOrAudioToDev();
            break;
        case kWhatPanoUpload:
            sendPanoModelTest();
            break;
        default:
            break;
    }
}

void DataChannel::onStart() {
    if (strlen(deviceId_) > 4) {
        sp<TevoDevice> device;
        if (service_->connect2(&device, deviceId_, 1, id_) < 0) {
            reportDisconnected(DC_ERR_SERVICE_REFUSED);
            return;
        }
        StateLock hold(this);
        device_ = device;
    }
    if (device_ != nullptr && device_->getDevState() == TEVO_STATE_LOST)
        callListener([](OnDataChannelListener* l) { l->onDisconnected(DC_ERR_DEVICE_LOST); });
    callListener([this](OnDataChannelListener* l) { l->onConnecting(this); });
    reconnecting_ = false;
    postMessage(kWhatRestart, 0);
}

void DataChannel::onPreReStart() {
    StateLock hold(this);
    dropPath();
    reconnecting_ = false;
    postMessage(kWhatRestart, 300'000);
}

void DataChannel::reportDisconnected(int code, bool evenUdtForward) {
    sp<AMessage> msg = newMessage(kWhatDisconnected);
    msg->setInt32("errcode", code);
    msg->setInt32("force", evenUdtForward ? 1 : 0);
    if (!stopping_) msg->post();
}

void DataChannel::onDisconnectedMessage(const sp<AMessage>& msg) {
    int32_t code = 0, force = 0;
    msg->findInt32("errcode", &code);
    msg->findInt32("force", &force);
    {
        StateLock hold(this);
        if (disconnectReported_) return;
        if (code == DC_ERR_FWD_UDT && force == 0) return;
        disconnectReported_ = true;
    }
    __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, kWhatDisconnected(%d)", id_, code);
    if (started_ && !stopping_)
        callListener([code](OnDataChannelListener* l) { l->onDisconnected(code); });
}

int DataChannel::getModeValue(int mode) const {
    if (rawModeValue_) return mode;
    if (mode < 256) return 1;
    if (mode == 256) return 2;
    if (mode == 512) return 4;
    if (mode == 1024) return 3;
    return mode;
}

// ---- path choice ----

void DataChannel::onReStart() {
    int next;
    {
        StateLock hold(this);
        if (!started_) return;
        restartTimeUs_ = nowUs();
        currentMode_ = CONNECT_MODE_NONE;
        loginResult_ = 0;
        peerState_ = 0;
        fwdState_ = 0;
        connected_ = false;
        reading_ = false;
        disconnectReported_ = false;
        const std::string wakeUp = brevalt::settingString("BREVALT_WAKEUP_DEVICE_ID", "wk00000001");
        if (specifiedMode_ != CONNECT_MODE_NONE)
            next = kWhatSpecifiedMode;
        else if (wakeUp == deviceId_)
            next = kWhatWaitWakeUp;
        else
            next = kWhatWaitFlow;
    }
    postMessage(next, 0);
    const int32_t one = 1;
    callListener([one](OnDataChannelListener* l) { l->onIOCtrl(1230, &one, 4); });
}

void DataChannel::ensurePeerFlow() {
    if (peer_ == nullptr) peer_ = new ConnChannelPeer(this, id_);
}

void DataChannel::runPeerFlow(ConnectMode mode, const char* ip, uint16_t port, ConnectingFlow flow,
                              const sp<Connection1>& socket) {
    ensurePeerFlow();
    {
        StateLock hold(this);
        // A flow whose connection the channel took keeps it: a new attempt
        // gets a flow of its own.
        if (connection_ != nullptr && peer_->getConnection() == connection_) {
            releaseTakenPeer();
            takenPeer_ = peer_;
            peer_ = new ConnChannelPeer(this, id_);
        }
        peerState_ = 1;
    }
    peer_->setFlowConnectMode(mode, ip, port);
    peer_->nextConnectingFlow(flow);
    peer_->openChnConnection(0, socket);
}

void DataChannel::onSpecifiedMode() {
    if (device_ == nullptr) return;
    const ConnectMode mode = specifiedMode_;
    char ip[128] = {};
    uint16_t port = 0;
    if ((mode == CONNECT_MODE_LAN_UDT || mode == CONNECT_MODE_LAN_TCP) &&
        service_->inLanDevice(device_) &&
        device_->getLanDeviceAddr(mode, ip, sizeof ip, port) == 0) {
        runPeerFlow(mode, ip, port, CONNECTING_FLOW_LAN, nullptr);
        return;
    }
    const SearchFlow flow = device_->getCurrentFlow();
    if (flow <= SEARCH_FLOW_SEARCHING_4 || flow == SEARCH_FLOW_READY) {
        postMessage(kWhatSpecifiedMode, 100'000);
        return;
    }
    if (flow == SEARCH_FLOW_ENDED) {
        reportDisconnected(device_->getErrCode());
        return;
    }
    switch (mode) {
        case CONNECT_MODE_LAN_UDT:
        case CONNECT_MODE_LAN_TCP:
            reportDisconnected(DC_ERR_MODE_UNUSABLE);
            return;
        case CONNECT_MODE_TCP: {
            ConnectMode tcpMode = CONNECT_MODE_NONE;
            if (!service_->getTCPPreConnectRs(device_, tcpMode, ip, sizeof ip, port)) {
                // Without a TCP result nothing would ever happen: say so.
                reportDisconnected(DC_ERR_MODE_UNUSABLE);
                return;
            }
            __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, onSpecifiedMode tcp, ConnMode using %d",
                            id_, tcpMode);
            runPeerFlow(tcpMode, ip, port, CONNECTING_FLOW_PRECONNECTED, nullptr);
            return;
        }
        case CONNECT_MODE_PUNCH_1:
        case CONNECT_MODE_PUNCH_2: {
            sp<Connection1> socket;
            ConnectMode udpMode = CONNECT_MODE_NONE;
            if (!service_->getUDPPreConnectRs(device_, &socket, udpMode, ip, sizeof ip, port) ||
                socket == nullptr) {
                reportDisconnected(DC_ERR_MODE_UNUSABLE);
                return;
            }
            __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, onSpecifiedMode udp, ConnMode using %d",
                            id_, udpMode);
            runPeerFlow(udpMode, ip, port, CONNECTING_FLOW_PRECONNECTED, socket);
            return;
        }
        case CONNECT_MODE_FWD_TCP:
            __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, onSpecifiedMode, ConnMode using fwd.",
                            id_);
            postMessage(kWhatOpenForward, 0);
            return;
        default:
            __mir_log_print(MIR_LOG_ERROR, kTag, "id: %u, onSpecifiedMode, invalid mode:%d", id_,
                            mode);
            reportDisconnected(DC_ERR_MODE_UNUSABLE);
            return;
    }
}

void DataChannel::onWaitingWakeUpFinish() {
    if (service_->chkReportOnlineDev(deviceId_)) {
        postMessage(kWhatWaitFlow, 100'000);
        return;
    }
    const int64_t now = nowUs();
    if (lastWakeUpUs_ == 0 || now - lastWakeUpUs_ > 6'000'000) {
        service_->sendtoWakeUpDev(deviceId_);
        lastWakeUpUs_ = now;
    }
    postMessage(kWhatWaitWakeUp, 300'000);
}

void DataChannel::onWaitingFlowFinish() {
    if (stopping_ || !started_ || peerState_ == -1 || device_ == nullptr) return;
    // 1.
    if (device_->getDevState() == TEVO_STATE_LOST) {
        callListener([](OnDataChannelListener* l) { l->onDisconnected(DC_ERR_DEVICE_LOST); });
        return;
    }
    // 2.
    char ip[128] = {};
    uint16_t port = 0;
    if (service_->inLanDevice(device_)) {
        const ConnectMode mode = static_cast<ConnectMode>(service_->getLanConnType());
        if (device_->getLanDeviceAddr(mode, ip, sizeof ip, port) == 0) {
            runPeerFlow(mode, ip, port, CONNECTING_FLOW_LAN, nullptr);
            return;
        }
    }
    const SearchFlow flow = device_->getCurrentFlow();
    int step = 0;
    // 3.
    if (flow == SEARCH_FLOW_READY) {
        const int64_t now = nowSeconds();
        if (preConnectWaitStart_ == 0) preConnectWaitStart_ = now;
        if (now - preConnectWaitStart_ < 2) {
            step = 6;
        } else {
            preConnectWaitStart_ = 0;
            step = connected_ ? 8 : 7;
        }
    } else {
        preConnectWaitStart_ = 0;
    }
    if (step == 0) {
        // 4.
        if (flow <= SEARCH_FLOW_SEARCHING_4) {
            if (nowSeconds() - startTime_ < 16) {
                postMessage(kWhatWaitFlow, 100'000);
            } else if (!service_->getLbsState()) {
                reportDisconnected(DC_ERR_NO_LBS);
            } else if (!service_->getDevZelsvrState(deviceId_)) {
                reportDisconnected(DC_ERR_NO_P2P_SERVER);
            } else {
                reportDisconnected(connected_ ? DC_ERR_SEARCH_ENDED_CONNECTED
                                              : DC_ERR_SEARCH_ENDED);
            }
            return;
        }
        if (flow == SEARCH_FLOW_ENDED) {
            reportDisconnected(device_->getErrCode());
            return;
        }
        // 5.
        if (!device_->getSelFwdConnType()) {
            if (modeChangeable_ || !connected_) selectConnMode();
            return;
        }
        step = 6;
    }
    if (step == 6) {
        if (connected_) {
            step = 8;
        } else if (modeChangeable_ && !reconnecting_ && peerState_ != 1) {
            peerState_ = 1;
            step = 7;
        } else {
            step = device_->getSelFwdConnType() ? 7 : 8;
        }
    }
    if (step == 7) {
        const int state = service_->getDevState(deviceId_);
        if (state != TEVO_STATE_LAN) {
            postMessage(kWhatOpenForward, 500'000);
            return;
        }
    }
    postMessage(kWhatWaitFlow, 500'000);
}

void DataChannel::selectConnMode() {
    if (device_->getSelFwdConnType()) return;
    ensurePeerFlow();
    sp<Connection1> socket;
    ConnectMode mode = CONNECT_MODE_NONE;
    char ip[128] = {};
    uint16_t port = 0;
    if (service_->getUDPPreConnectRs(device_, &socket, mode, ip, sizeof ip, port)) {
        updateOpenVideProState(PROGRESS_PEER_UDP);
        runPeerFlow(mode, ip, port, CONNECTING_FLOW_PRECONNECTED, socket);
        return;
    }
    if (service_->getTCPPreConnectRs(device_, mode, ip, sizeof ip, port)) {
        updateOpenVideProState(PROGRESS_PEER_TCP);
        runPeerFlow(mode, ip, port, CONNECTING_FLOW_PRECONNECTED, nullptr);
        return;
    }
    bool report;
    {
        StateLock hold(this);
        peerLoginTime_ = 0;
        peerState_ = -1;
        report = fwdState_ == -1 && connected_;
    }
    if (report)
        reportDisconnected(DC_ERR_LOGIN_FAILED);
    else
        postMessage(kWhatOpenForward, 500'000);
}

void DataChannel::openForwardTask() {
    if (device_ == nullptr) return;
    device_->resetLanDevice();
    const int state = service_->getDevState(deviceId_);
    if (state == TEVO_STATE_LAN || state == TEVO_STATE_ONLINE_AND_LAN) {
        postMessage(kWhatReconnecting, 100'000);
        return;
    }
    ConnectMode mode;
    {
        StateLock hold(this);
        if (!started_) return;
        if (connected_) {
            postMessage(kWhatWaitFlow, 500'000);
            return;
        }
        if (fwdState_ == 1) {
            postMessage(kWhatWaitFlow, 1'000'000);
            return;
        }
        fwdState_ = 1;
    }
    updateOpenVideProState(PROGRESS_FWD_OPENED);
    if (fwd_ == nullptr) fwd_ = new ConnChannelFWD(this, id_);
    if (startsWith(deviceId_, "80")) {
        mode = static_cast<ConnectMode>(preferredFwdType_);
        preferredFwdType_ =
            preferredFwdType_ == CONNECT_MODE_FWD_TCP ? CONNECT_MODE_FWD_UDT : CONNECT_MODE_FWD_TCP;
        const int reported = service_->getDevFwdType(deviceId_);
        if (reported == CONNECT_MODE_FWD_TCP || reported == CONNECT_MODE_FWD_UDT)
            mode = static_cast<ConnectMode>(reported);
    } else {
        mode = CONNECT_MODE_FWD_TCP;
    }
    fwd_->setFlowConnectMode(mode, nullptr, 0);
    fwd_->nextConnectingFlow(CONNECTING_FLOW_FWD);
    const int requestId = service_->reqDevFwdInfo(deviceId_, mode == CONNECT_MODE_FWD_TCP ? 0 : 1);
    {
        StateLock hold(this);
        fwdRequestTimeUs_ = nowUs();
        fwdRequestId_ = requestId;
    }
    if (!device_->getSelFwdConnType()) postMessage(kWhatWaitFlow, 500'000);
    postMessage(kWhatFwdPoll, 100'000);
}

void DataChannel::onForwardPoll() {
    int requestId;
    int64_t since;
    {
        StateLock hold(this);
        if (fwdRequestTimeUs_ == 0) return;
        requestId = fwdRequestId_;
        since = fwdRequestTimeUs_;
    }
    tagFwdRespInfo answer;
    if (service_->chkDevFwdReq(requestId, &answer)) {
        if (fwd_ != nullptr)
            fwd_->callBackFwdInfo(static_cast<int>(answer.result), answer.address, answer.port);
        return;
    }
    if (nowUs() - since < 10'000'000) {
        postMessage(kWhatFwdPoll, 100'000);
        return;
    }
    {
        StateLock hold(this);
        stopFlowFwd();
    }
    postMessage(kWhatReconnecting, 1'000'000);
}

// ---- flows ----

void DataChannel::dropPath() {
    stopFlowPeer();
    stopFlowFwd();
    releaseTakenPeer();
    if (connection_ != nullptr) connection_->disconnect();
    connection_ = nullptr;
    connected_ = false;
    reading_ = false;
}

void DataChannel::releaseTakenPeer() {
    if (takenPeer_ == nullptr) return;
    takenPeer_->stopChnConnecting();
    takenPeer_ = nullptr;
}

void DataChannel::stopFlowPeer() {
    peerLoginTime_ = 0;
    peerState_ = -1;
    if (peer_ != nullptr) peer_->stopChnConnecting();
}

void DataChannel::stopFlowFwd() {
    fwdLoginTime_ = 0;
    fwdState_ = -1;
    fwdRequestTimeUs_ = 0;
    if (fwdRequestId_ != -1 && service_ != nullptr)
        service_->cancelDevFwdInfo(deviceId_, fwdRequestId_);
    fwdRequestId_ = -1;
    if (fwd_ != nullptr) {
        __mir_log_print(MIR_LOG_INFO, kTag, "DataChannel::stopFlowFwd id = %u", id_);
        fwd_->stopChnConnecting();
    }
}

int DataChannel::onConnected(ConnType type, ConnectMode mode, const char* ip, uint16_t port,
                             long long) {
    auto connectedMessage = [&](int what) {
        sp<AMessage> msg = newMessage(what);
        msg->setInt32("connectMode", mode);
        msg->setInt32("connectingPort", port);
        msg->setString("connectingIp", ip != nullptr ? ip : "");
        msg->post();
    };
    StateLock hold(this);
    if (type == CONN_TYPE_FWD) {
        if (!connected_) {
            currentMode_ = mode;
            connected_ = true;
            connectedMessage(kWhatOnConnected);
            return authSkipped_ ? 2 : 0;
        }
        stopFlowFwd();
        return -2;
    }
    if (type == CONN_TYPE_PEER) {
        if (fwdState_ != 0 || !connected_) {
            if (!connected_) {
                currentMode_ = mode;
                connected_ = true;
                connectedMessage(kWhatOnConnected);
            } else if (authSkipped_) {
                currentMode_ = mode;
                stopFlowFwd();
                connectedMessage(kWhatOnModeChanged);
            }
            return authSkipped_ ? 2 : 0;
        }
        return -2;
    }
    return -1;
}

static int reportedLoginCode(int auth) {
    if (auth == -3) return DC_ERR_LOGIN_BAD_LENGTH;
    if (auth == -2) return DC_ERR_LOGIN_NO_REPLY;
    return DC_ERR_LOGIN_FAILED;
}

int DataChannel::onAuth(ConnType type, int auth, const sp<Connection>& connection,
                        long long timeUs) {
    int report = 0;
    bool haveReport = false;
    int result = -1;
    {
        StateLock hold(this);
        if (stopping_ || !started_) return -1;
        if (type == CONN_TYPE_FWD) {
            if (loginResult_ >= 1) {
                stopFlowFwd();
                __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, flow have login", id_);
                return -1;
            }
            if (auth == 1) {
                takeConnection(type, connection, timeUs);
                fwdLoginTime_ = nowSeconds();
                result = 0;
            } else if (auth < 2) {
                stopFlowPeer();
                loginResult_ = DC_ERR_LOGIN_FAILED;
                __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, fwd lrs(%d) and stop flow.", id_,
                                auth);
                fwdState_ = -1;
                report = reportedLoginCode(auth);
                haveReport = true;
            } else {
                stopFlowPeer();
                loginResult_ = auth;
                sp<AMessage> msg = newMessage(kWhatAuthorized);
                msg->setInt32("loginRs", auth);
                msg->setInt32("loginPermit", loginPermit_);
                msg->post();
                fwdState_ = -1;
                report = auth == 2 ? DC_ERR_LOGIN_REFUSED : auth;
                haveReport = true;
            }
        } else if (type == CONN_TYPE_PEER) {
            if (auth == 1) {
                if (currentMode_ == CONNECT_MODE_FWD_TCP || currentMode_ == CONNECT_MODE_FWD_UDT) {
                    __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, ModeChanged, have auth", id_);
                    currentMode_ = peer_->getFlowConnectMode();
                    sp<AMessage> msg = newMessage(kWhatOnModeChanged);
                    msg->setInt32("connectMode", currentMode_);
                    msg->setInt32("connectingPort", peer_->getPort());
                    msg->setString("connectingIp", peer_->getIp());
                    msg->post();
                    stopFlowFwd();
                }
                takeConnection(type, connection, timeUs);
                peerLoginTime_ = nowSeconds();
                result = 0;
            } else if (auth < 2) {
                if (fwdState_ != 1) {
                    if (loginResult_ == 0) {
                        loginResult_ = DC_ERR_LOGIN_FAILED;
                        __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, lrs(%d)", id_, auth);
                    }
                    postMessage(kWhatOpenForward, 500'000);
                } else {
                    __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, flow lrs(%d) and stop.", id_,
                                    auth);
                }
                peerState_ = -1;
                if (!(reconnectable_ && fwdState_ == 1)) {
                    report = reportedLoginCode(auth);
                    haveReport = true;
                }
            } else {
                if (loginResult_ == 1) {
                    __mir_log_print(MIR_LOG_INFO, kTag, "fwd lrs(succ), flow lrs(%d)", auth);
                    return -1;
                }
                stopFlowFwd();
                if (loginResult_ == 0) {
                    loginResult_ = auth;
                    sp<AMessage> msg = newMessage(kWhatAuthorized);
                    msg->setInt32("loginRs", auth);
                    msg->setInt32("loginPermit", loginPermit_);
                    msg->post();
                }
                peerState_ = -1;
                report = loginResult_ == 2 ? DC_ERR_LOGIN_REFUSED : loginResult_;
                haveReport = true;
            }
        }
    }
    if (haveReport) reportDisconnected(report);
    if (result == 0) startReading();
    return result;
}

void DataChannel::takeConnection(ConnType type, const sp<Connection>& connection,
                                 long long timeUs) {
    pendingWrite_ = nullptr;
    lastDataUs_ = timeUs;
    restartTimeUs_ = timeUs;
    rateWindowUs_ = timeUs;
    rateBytes_ = 0;
    totalBytes_ = 0;
    // A new connection starts its own stream: its P-frames wait for its
    // I-frame, and no frame index is held against the old connection's.
    if (ioCtrl_ != nullptr) ioCtrl_->resetForLogin();
    // The connection of a replaced peer flow is given up for this one.
    if (takenPeer_ != nullptr && takenPeer_->getConnection() != connection) releaseTakenPeer();
    connection_ = connection;
    loginResult_ = 1;
    if (authSkipped_) return;
    sp<IConnChannel> flow;
    if (type == CONN_TYPE_PEER)
        flow = peer_;
    else
        flow = fwd_;
    sp<TevoLoginHelper> login = flow != nullptr ? flow->getLoginHelper() : nullptr;
    if (login != nullptr) haveDeviceInfo_ = login->haveDeviceInfo(&deviceInfo_);
    sp<AMessage> msg = newMessage(kWhatAuthorized);
    msg->setInt32("loginRs", 1);
    msg->setInt32("loginPermit", loginPermit_);
    msg->post();
    _TLV_V_StreamDataFormat format;
    if (login != nullptr && login->haveStreamFormat(&format) && ioCtrl_ != nullptr) {
        // Stored now, announced by message 21 on the looper without the lock.
        ioCtrl_->storeStreamFormat(format.bytes, 40);
        postMessage(kWhatStreamFormat, 0);
    }
}

void DataChannel::startReading() {
    bool first;
    {
        StateLock hold(this);
        first = !reading_;
        reading_ = true;
    }
    if (!first) return;
    if (device_ != nullptr && device_->getDevEncType() != 0) postMessage(kWhatStartVideo, 0);
    postMessage(kWhatReading, 0);
}

void DataChannel::onConnectFailed(ConnType type, ConnectingFlow flow, ConnErrCode code) {
    if (specifiedMode_ != CONNECT_MODE_NONE) {
        reportDisconnected(DC_ERR_MODE_CONNECT_FAILED);
        return;
    }
    if (stopping_ || !started_) return;
    if (type == CONN_TYPE_PEER) {
        if (flow == CONNECTING_FLOW_LAN) {
            if (service_->getSearchHandler() != nullptr)
                service_->getSearchHandler()->removeInList(deviceId_);
            {
                // The keeper and pre-connection read the result under it.
                Mutex::Autolock service(service_->lock());
                device_->resetUDPConn();
            }
            device_->resetLanDevice();
            bool report;
            {
                StateLock hold(this);
                peerState_ = -1;
                report = !(reconnectable_ && fwdState_ == 1);
            }
            if (report) reportDisconnected(DC_ERR_LAN_FAILED);
            postMessage(kWhatReconnecting, 100'000);
        } else {
            postMessage(kWhatOpenForward, 500'000);
        }
        return;
    }
    if (type == CONN_TYPE_FWD) {
        if (flow == CONNECTING_FLOW_FWD_OPEN) return;
        if (flow == CONNECTING_FLOW_FWD) {
            bool report;
            {
                StateLock hold(this);
                fwdState_ = -1;
                const bool fwdServerCode = static_cast<int>(code) >= DC_ERR_FWD_OTHER &&
                                           static_cast<int>(code) <= DC_ERR_FWD_TCP;
                report = !(!fwdServerCode && peerState_ == 1 && reconnectable_);
            }
            if (report) reportDisconnected(code);
            return;
        }
        reportDisconnected(code);
        return;
    }
    __mir_log_print(MIR_LOG_INFO, kTag, "ds here");
}

void DataChannel::onDisconnected(ConnType type, ConnErrCode code) {
    bool report;
    bool force = false;
    {
        StateLock hold(this);
        int other;
        if (type == CONN_TYPE_FWD) {
            fwdState_ = -1;
            other = peerState_;
        } else {
            peerState_ = -1;
            other = fwdState_;
        }
        const int c = static_cast<int>(code);
        report = !reconnectable_ || other != 1 || c == DC_ERR_FWD_OTHER || c == DC_ERR_FWD_UDT ||
                 c == DC_ERR_FWD_TCP;
        // A device that takes the forward path only has nothing else left
        // when forwarding over the reliable transport fails.
        force = c == DC_ERR_FWD_UDT && device_ != nullptr && device_->getSelFwdConnType();
    }
    __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, report: %d", id_, code);
    if (report) reportDisconnected(code, force);
}

void DataChannel::updateOpenVideProState(int value) {
    callListener([value](OnDataChannelListener* l) { l->onOpenVideoProcess(value); });
}

void DataChannel::callBackDevEncType(int type) {
    char text[64];
    snprintf(text, sizeof text, "{\"type\":%d,\"devType\":%d}", 3, type);
    const std::string json = text;
    callListener([json](OnDataChannelListener* l) {
        std::string copy = json;
        l->onCallBackJson(copy.data());
    });
}

void DataChannel::incClient() {
    if (device_ != nullptr) device_->incClient();
}

void DataChannel::decClient() {
    if (device_ == nullptr) return;
    device_->decClient();
    if (strlen(device_->getGid()) >= 2) device_->setLastConnectedTime(nowUs());
}

void DataChannel::SetDevDisconn(bool closed, int code) {
    deviceClosed_ = closed;
    reportDisconnected(code);
}

void DataChannel::clearAppSequences() {
    appVideoSeq_ = 0;
    appAudioSeq_ = 0;
}

// ---- getters ----

int DataChannel::getDeviceInfo(_TLV_V_DeviceInfo* out) {
    StateLock hold(this);
    if (!haveDeviceInfo_ || out == nullptr) return -1;
    *out = deviceInfo_;
    return 0;
}

sp<TevoDevice> DataChannel::lockedDevice() {
    // The looper sets the device at start while callers ask from theirs.
    StateLock hold(this);
    return device_;
}

int DataChannel::getDevEncType() {
    sp<TevoDevice> device = lockedDevice();
    return device != nullptr ? device->getDevEncType() : 0;
}

void DataChannel::getEncCfg(int& index1, int& index2, int& value, int& type) {
    index1 = index2 = value = type = 0;
    sp<TevoDevice> device = lockedDevice();
    if (device != nullptr) device->getEncCfg(index1, index2, value, type);
}

void DataChannel::setEncCfg(int index1, int index2, int value, int type) {
    sp<TevoDevice> device = lockedDevice();
    if (device != nullptr) device->setEncCfg(index1, index2, value, type);
}

int DataChannel::getPlayBackStreamType() {
    return ioCtrl_ != nullptr ? ioCtrl_->getPlayBackStreamType() : 0;
}

ConnectMode DataChannel::getConnectMode() {
    StateLock hold(this);
    return currentMode_;
}

sp<DataChannelIOCtrl> DataChannel::getIOCtrl() {
    StateLock hold(this);
    return ioCtrl_;
}

long long DataChannel::getDevRealTime() {
    StateLock hold(this);
    return devRealTime_ + (nowUs() - devRealTimeSetUs_) / 1'000'000;
}

void DataChannel::setDevRealTime(long long value) {
    StateLock hold(this);
    devRealTime_ = value;
    devRealTimeSetUs_ = nowUs();
}

}  // namespace mirado
