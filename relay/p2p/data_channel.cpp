// The channel's core: its construction on a looper of its own and its
// teardown, and the state lock. A listener call made on the looper while the
// lock is held waits until the outermost holder lets go, so no listener runs
// with the lock taken and may call back into the channel.
#include "relay/p2p/data_channel.h"

#include "relay/foundation/mir_log.h"
#include "relay/p2p/data_channel_internal.h"

namespace mirado {
using data_channel_internal::kTag;

// ---- the state lock and deferred listener calls ----

DataChannel::StateLock::StateLock(DataChannel* channel) : channel_(channel) {
    // The flag is read after the lock is taken, because it describes the current holder. A nested
    // hold on the looper finds it set and gets outer_ false, so the outermost hold alone releases
    // the deferred calls.
    channel_->lock_.lock();
    outer_ = channel_->onLooperThread() && !channel_->lockedOnLooper_;
    if (outer_) channel_->lockedOnLooper_ = true;
}

// The order matters: the flag is cleared and the lock released before the deferred calls run, so a
// listener may call back into the channel or wait for another thread that needs the lock.
DataChannel::StateLock::~StateLock() {
    if (outer_) channel_->lockedOnLooper_ = false;
    channel_->lock_.unlock();
    if (outer_) channel_->runDeferred();
}

// Compares with the thread id that onMessageReceived stores on each message.
bool DataChannel::onLooperThread() const {
    return looperThread_.load() == std::this_thread::get_id();
}

// Queues the call when the looper thread is inside a StateLock; otherwise runs it at once on the
// calling thread. A queued call may run after the caller has returned, so lambdas must capture
// values and not references to locals.
void DataChannel::callListener(std::function<void(OnDataChannelListener*)> call) {
    if (onLooperThread() && lockedOnLooper_) {
        deferred_.push_back(std::move(call));
        return;
    }
    // The pointer is loaded once into a local, so the null test and the call see the same listener
    // even if it is replaced in between.
    if (OnDataChannelListener* l = listener_.load()) call(l);
}

// The queue is moved out before the calls run. A listener that re-enters the channel can queue
// more calls or drain the queue itself, and neither repeats or disturbs the batch in hand; the
// outer loop picks up what was added. The listener is loaded anew per call, so one swapped in by a
// callback gets the rest.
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
    // The looper and handler come after construction, once a strong pointer holds the channel.
    // Until the handler exists, newMessage would address its messages to handler id 0.
    channel->looper_ = new ALooper;
    channel->looper_->setName("TevoDChannel");
    channel->looper_->start();
    channel->handler_ = new AHandlerReflector<DataChannel>(channel.get());
    channel->looper_->registerHandler(channel->handler_);
    return channel;
}

// The flow gets a plain pointer to the channel and holds no reference, so a flow must not be used
// after its channel is gone. The forward flow is created on first need by openForwardTask.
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

}  // namespace mirado
