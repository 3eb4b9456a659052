// Path choice: on each (re)start, which way to the camera is tried (the LAN,
// a pre-connected UDP or TCP result, or the forward server), how long the
// device's search is waited for, and the polling of a forward request.
#include <string>

#include "common/settings.h"
#include "relay/foundation/mir_log.h"
#include "relay/p2p/data_channel.h"
#include "relay/p2p/data_channel_internal.h"

namespace mirado {
using data_channel_internal::kTag;
using data_channel_internal::nowSeconds;
using data_channel_internal::nowUs;
using data_channel_internal::startsWith;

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

}  // namespace mirado
