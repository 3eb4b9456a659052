// Starting and stopping the channel from an application's thread. Start and
// restart only post to the looper; stop tells the camera first, then, unless
// called on the looper, waits a bounded time for the looper to run the stop.
// The releases given to afterStopped wait until the looper can no longer
// reach the listener.
#include <chrono>

#include "relay/foundation/clock.h"
#include "relay/foundation/mir_log.h"
#include "relay/p2p/data_channel.h"
#include "relay/p2p/data_channel_internal.h"

namespace mirado {
using data_channel_internal::kTag;
using data_channel_internal::nowSeconds;
using data_channel_internal::nowUs;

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

}  // namespace mirado
