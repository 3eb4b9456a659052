// What the channel is told before it starts: its listener, the camera's id
// or address and credentials (an "hs" camera's are derived from its id),
// the path mode, and the keep-alive, reconnect, mode-change, login and
// time-out options.
#include <cstring>
#include <string>

#include "common/settings.h"
#include "relay/foundation/mir_log.h"
#include "relay/foundation/rc4.h"
#include "relay/p2p/data_channel.h"
#include "relay/p2p/data_channel_internal.h"

namespace mirado {
namespace {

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

using data_channel_internal::kTag;
using data_channel_internal::startsWith;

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

}  // namespace mirado
