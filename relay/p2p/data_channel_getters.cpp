// What callers on other threads read from the channel; what the looper
// writes is read under the state lock.
#include "relay/p2p/data_channel.h"
#include "relay/p2p/data_channel_internal.h"

namespace mirado {
using data_channel_internal::nowUs;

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
