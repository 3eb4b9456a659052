// What the connect-and-login flows tell the channel: which flow's connection
// it takes, the arbitration between the peer and forward logins, the
// failures and disconnects that are reported or left to the other flow, and
// the progress and device state they pass on.
#include <cstdio>
#include <cstring>
#include <string>

#include "relay/foundation/mir_log.h"
#include "relay/p2p/data_channel.h"
#include "relay/p2p/data_channel_internal.h"

namespace mirado {
using data_channel_internal::kTag;
using data_channel_internal::nowSeconds;
using data_channel_internal::nowUs;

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

}  // namespace mirado
