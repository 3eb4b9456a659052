#include "relay/foundation/a_looper.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "relay/foundation/a_looper_roster.h"
#include "relay/foundation/a_message.h"
#include "relay/foundation/clock.h"
#include "relay/foundation/thread.h"

namespace mirado {
namespace {
// Due messages taken from the queue in one step.
constexpr size_t kMaxBatch = 256;
// How long an idle loop looks for a new message before it sleeps.
constexpr int64_t kLingerUs = 20;
// How many deliveries ahead the loop fetches a message into the cache.
constexpr size_t kPrefetchDistance = 8;
}  // namespace

struct ALooper::LooperThread : public Thread {
    LooperThread(ALooper* looper, bool canCallJava)
        : Thread(canCallJava), mLooper(looper), mLooperRef(looper), mThreadId(0) {}

    status_t readyToRun() override {
        mThreadId.store(mirGetThreadId(), std::memory_order_release);
        return Thread::readyToRun();
    }

    bool threadLoop() override { return mLooper->loop(); }

    void requestExit() override {
        mExitRequested.store(true, std::memory_order_release);
        Thread::requestExit();
    }

    bool isCurrentThread() const {
        return mThreadId.load(std::memory_order_acquire) == mirGetThreadId();
    }

    // Read by the loop between two deliveries of one step, when it may not touch the
    // looper without holding it.
    bool exitRequested() const { return mExitRequested.load(std::memory_order_acquire); }
    // The looper, while it lives. After a stop from its own thread the looper's owner
    // may release it on another thread at any moment, so the loop touches it after a
    // delivery only through the reference this gives.
    sp<ALooper> holdLooper() const { return mLooperRef.toStrong(); }

  private:
    // Not counted: stop(), which the looper's destructor calls, either waits for this
    // thread to end or (on this thread) ends it after the current delivery, and after a
    // delivery the loop touches the looper only through holdLooper().
    ALooper* const mLooper;
    const WeakPtr<ALooper> mLooperRef;
    std::atomic<mir_thread_id_t> mThreadId;
    std::atomic<bool> mExitRequested{false};
};

int64_t ALooper::GetNowUs() {
    return GetClock().nowUs();
}

ALooper::ALooper() : mRunningLocally(false) {
    looperRoster().unregisterStaleHandlers();
}

ALooper::~ALooper() {
    stop();
    // A poster may have found this looper alive just before its last reference went.
    looperRoster().waitForPostsInProgress();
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
    if (err != OK) {
        mThread.clear();
        return err;
    }
    return OK;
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
        // Under the lock, so the loop sees the request before its next delivery.
        if (thread) thread->requestExit();
    }
    if (!thread && !runningLocally) return ERR_INVALID_OPERATION;

    // The loop checks for a stop and starts waiting under the lock, so this signal,
    // sent after the stop was marked under it, cannot be missed.
    mQueueChangedCondition.signal();
    if (!runningLocally && !thread->isCurrentThread()) {
        // Our own thread ends once the current delivery returns; any other waits.
        thread->requestExitAndWait();
    }
    return OK;
}

void ALooper::post(sp<AMessage> msg, int64_t delayUs) {
    // The queue entry is made before the lock, to keep the time under it short: many
    // threads may post at once. Its due time is read under the lock, so that posts
    // arrive in due order and the walk below stays short.
    List<Event>::Prepared entry(Event{0, std::move(msg)});
    bool newHead;
    {
        Mutex::Autolock autoLock(mLock);
        const int64_t nowUs = GetNowUs();
        // A delay beyond the end of the clock's range means never, not the past.
        const int64_t whenUs = delayUs <= 0                  ? nowUs
                               : delayUs > INT64_MAX - nowUs ? INT64_MAX
                                                             : nowUs + delayUs;
        entry.value().mWhenUs = whenUs;
        // The new event goes behind every event due no later than it, so equal due times
        // keep posting order. The walk starts from the back: most posts are due last.
        auto it = mEventQueue.end();
        while (it != mEventQueue.begin()) {
            auto previous = it;
            --previous;
            if (previous->mWhenUs <= whenUs) break;
            it = previous;
        }
        newHead = (it == mEventQueue.begin());
        mEventQueue.insert(it, entry);
        mQueuedHint.store(true, std::memory_order_relaxed);
    }
    // Sent after unlocking, so the woken loop does not at once block on our lock. The
    // loop checks the queue and starts waiting under the lock, so it cannot miss it.
    // The roster keeps this looper from being destroyed until the post returns: either
    // it holds a strong reference, or it posts under its table lock, which the
    // destructor takes before the looper's members go.
    if (newHead) mQueueChangedCondition.signal();
}

void ALooper::lingerForPost() {
    // A short busy look, without yielding: a yield on a busy machine can hand the
    // processor away for milliseconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kLingerUs);
    do {
        for (int i = 0; i < 32; ++i) {
            if (mQueuedHint.load(std::memory_order_relaxed)) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < until);
}

bool ALooper::loop() {
    List<Event> due;
    LooperThread* thread;
    {
        Mutex::Autolock autoLock(mLock);
        if (!mThread && !mRunningLocally) return false;
        if (mEventQueue.empty()) {
            if (!mLingered) {
                // Messages tend to come in runs: look again for a moment before going
                // to sleep, so the poster of the next one need not wake us.
                mLingered = true;
                mLock.unlock();
                lingerForPost();
                mLock.lock();
                return true;
            }
            mLingered = false;
            mQueueChangedCondition.wait(mLock);
            return true;
        }
        mLingered = false;
        // Read under the lock, after the posts it is compared with: a clock installed
        // before them (tests install hand-driven ones) is then the one read here.
        const int64_t nowUs = GetNowUs();
        const int64_t whenUs = mEventQueue.begin()->mWhenUs;
        if (whenUs > nowUs) {
            const int64_t waitUs = whenUs - nowUs;
            mQueueChangedCondition.waitRelative(
                mLock, waitUs > INT64_MAX / 1000 ? INT64_MAX : waitUs * 1000);
            return true;
        }
        // On its own thread the loop takes a run of due events at once (one lock for
        // many messages): the whole queue when all of it is due, else up to kMaxBatch
        // from the front. Run locally it takes one.
        thread = mThread.get();
        auto last = mEventQueue.end();
        --last;
        if (thread && last->mWhenUs <= nowUs) {
            // All of it is due (the usual case under load): one move, without walking
            // the nodes while posters wait for the lock.
            due.splice(due.end(), mEventQueue, mEventQueue.begin(), mEventQueue.end());
        } else {
            const size_t limit = thread ? kMaxBatch : 1;
            for (size_t n = 0;
                 n < limit && !mEventQueue.empty() && mEventQueue.begin()->mWhenUs <= nowUs; ++n) {
                due.splice(due.end(), mEventQueue, mEventQueue.begin());
            }
        }
        if (mEventQueue.empty()) mQueuedHint.store(false, std::memory_order_relaxed);
    }

    // No looper field is touched while delivering: a delivery may stop or even end this
    // looper. The thread object outlives this step.
    ALooperRoster::DeliveryCache cache;
    // Each message and its count block were last written by its poster on another
    // processor: they are fetched a few deliveries ahead, so the misses overlap.
    auto objectAhead = due.begin();
    auto countsAhead = due.begin();
    for (size_t n = 0; n < kPrefetchDistance && objectAhead != due.end(); ++n, ++objectAhead) {
        __builtin_prefetch(objectAhead->mMessage.get(), 1);
    }
    for (size_t n = 0; n < kPrefetchDistance / 2 && countsAhead != due.end(); ++n, ++countsAhead) {
        __builtin_prefetch(countsAhead->mMessage->getWeakRefs(), 1);
    }
    for (auto it = due.begin(); it != due.end(); ++it) {
        if (objectAhead != due.end()) {
            __builtin_prefetch(objectAhead->mMessage.get(), 1);
            ++objectAhead;
        }
        if (countsAhead != due.end()) {
            __builtin_prefetch(countsAhead->mMessage->getWeakRefs(), 1);
            ++countsAhead;
        }
        if (thread && thread->exitRequested()) {
            // Stopped: what was not delivered goes back to the front of the queue, in
            // order, for a later start. A looper that is gone (or going) is not touched;
            // `due` then releases the rest undelivered. Declared before the lock, so a
            // last reference is dropped after unlocking.
            const sp<ALooper> self = thread->holdLooper();
            if (!self) return false;
            Mutex::Autolock autoLock(mLock);
            auto front = mEventQueue.begin();
            while (it != due.end()) {
                auto next = it;
                ++next;
                mEventQueue.splice(front, due, it);
                it = next;
            }
            return false;
        }
        sp<AMessage> message = std::move(it->mMessage);
        looperRoster().deliverMessage(message, &cache);
    }
    return thread == nullptr || !thread->exitRequested();
}

}  // namespace mirado
