#include "relay/foundation/a_looper.h"

#include <atomic>

#include "relay/foundation/a_looper_roster.h"
#include "relay/foundation/a_message.h"
#include "relay/foundation/clock.h"
#include "relay/foundation/thread.h"

namespace mirado {

struct ALooper::LooperThread : public Thread {
    LooperThread(ALooper* looper, bool canCallJava)
        : Thread(canCallJava), mLooper(looper), mThreadId(0) {}

    status_t readyToRun() override {
        mThreadId.store(mirGetThreadId(), std::memory_order_release);
        return Thread::readyToRun();
    }

    bool threadLoop() override { return mLooper->loop(); }

    bool isCurrentThread() const {
        return mThreadId.load(std::memory_order_acquire) == mirGetThreadId();
    }

  private:
    // Not counted: stop(), which the looper's destructor calls, either waits for this
    // thread to end or (on this thread) ends it after the current step, and a step
    // touches no field of the looper after its delivery.
    ALooper* const mLooper;
    std::atomic<mir_thread_id_t> mThreadId;
};

int64_t ALooper::GetNowUs() {
    return GetClock().nowUs();
}

ALooper::ALooper() : mRunningLocally(false) {
    looperRoster().unregisterStaleHandlers();
}

ALooper::~ALooper() {
    stop();
    // Queued events and their messages go undelivered with the members.
}

void ALooper::setName(const char* name) {
    mName.setTo(name);
}

ALooper::handler_id ALooper::registerHandler(const sp<AHandler>& handler) {
    return looperRoster().registerHandler(this, handler);
}

void ALooper::unregisterHandler(handler_id handlerID) {
    looperRoster().unregisterHandler(handlerID);
}

status_t ALooper::start(bool runOnCallingThread, bool canCallJava, int32_t priority) {
    if (runOnCallingThread) {
        {
            Mutex::Autolock autoLock(mLock);
            if (mThread || mRunningLocally) return ERR_INVALID_OPERATION;
            mRunningLocally = true;
        }
        while (loop()) {
        }
        return OK;
    }

    Mutex::Autolock autoLock(mLock);
    if (mThread || mRunningLocally) return ERR_INVALID_OPERATION;
    mThread = new LooperThread(this, canCallJava);
    status_t err = mThread->run(mName.empty() ? "ALooper" : mName.c_str(), priority);
    if (err != OK) mThread.clear();
    return err;
}

status_t ALooper::stop() {
    sp<LooperThread> thread;
    bool runningLocally;
    {
        Mutex::Autolock autoLock(mLock);
        thread = mThread;
        runningLocally = mRunningLocally;
        mThread.clear();
        mRunningLocally = false;
    }
    if (!thread && !runningLocally) return ERR_INVALID_OPERATION;

    if (thread) thread->requestExit();
    // The loop checks for a stop and starts waiting under the lock, so this signal,
    // sent after the stop was marked under it, cannot be missed.
    mQueueChangedCondition.signal();
    if (!runningLocally && !thread->isCurrentThread()) {
        // Our own thread ends once the current delivery returns; any other waits.
        thread->requestExitAndWait();
    }
    return OK;
}

void ALooper::post(const sp<AMessage>& msg, int64_t delayUs) {
    Mutex::Autolock autoLock(mLock);
    const int64_t whenUs = delayUs > 0 ? GetNowUs() + delayUs : GetNowUs();

    // The new event goes behind every event due no later than it, so equal due times
    // keep posting order. The walk starts from the back: most posts are due last.
    auto it = mEventQueue.end();
    while (it != mEventQueue.begin()) {
        auto previous = it;
        --previous;
        if (previous->mWhenUs <= whenUs) break;
        it = previous;
    }
    if (it == mEventQueue.begin()) mQueueChangedCondition.signal();
    mEventQueue.insert(it, Event{whenUs, msg});
}

bool ALooper::loop() {
    sp<AMessage> message;
    {
        Mutex::Autolock autoLock(mLock);
        if (!mThread && !mRunningLocally) return false;
        if (mEventQueue.empty()) {
            mQueueChangedCondition.wait(mLock);
            return true;
        }
        const int64_t whenUs = mEventQueue.begin()->mWhenUs;
        const int64_t nowUs = GetNowUs();
        if (whenUs > nowUs) {
            mQueueChangedCondition.waitRelative(mLock, (whenUs - nowUs) * 1000);
            return true;
        }
        message = std::move(mEventQueue.begin()->mMessage);
        mEventQueue.erase(mEventQueue.begin());
    }
    // No looper field is touched from here on: the delivery may end this looper.
    looperRoster().deliverMessage(message);
    return true;
}

}  // namespace mirado
