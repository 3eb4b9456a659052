// The looper's side of the channel: the dispatch of its messages, and the
// start, restart and disconnect steps it runs. A disconnect reported from any
// thread is posted here and reaches the listener once per attempt.
#include <cstring>
#include <string>

#include "relay/foundation/mir_log.h"
#include "relay/p2p/data_channel.h"
#include "relay/p2p/data_channel_internal.h"

namespace mirado {
using data_channel_internal::kTag;
using data_channel_internal::nowUs;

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

}  // namespace mirado
