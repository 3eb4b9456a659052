#include "relay/foundation/a_looper_roster.h"

#include <mutex>

#include "relay/foundation/a_handler.h"
#include "relay/foundation/a_message.h"
#include "relay/foundation/a_string.h"
#include "relay/foundation/mir_log.h"
#include "relay/foundation/vector.h"

namespace mirado {
namespace {
constexpr char kTag[] = "ALooperRoster";
constexpr char kSource[] = "libstagefright/foundation/ALooperRoster";
}  // namespace

ALooperRoster& looperRoster() {
    static ALooperRoster* const roster = new ALooperRoster;
    return *roster;
}

ALooperRoster& gLooperRoster = looperRoster();

ALooperRoster::ALooperRoster() : mNextHandlerID(1), mNextReplyID(1) {}

ALooper::handler_id ALooperRoster::registerHandler(const sp<ALooper>& looper,
                                                   const sp<AHandler>& handler) {
    std::unique_lock<RWLock> exclusive(mLock);
    if (handler->id() != 0) {
        reportCheckFailed(kTag, kSource, 39, "!\"A handler must only be registered once.\"");
        return ERR_INVALID_OPERATION;
    }
    HandlerInfo info;
    info.mLooper = looper;
    info.mHandler = handler;
    ALooper::handler_id handlerID = mNextHandlerID++;
    mHandlers.add(handlerID, info);
    handler->setID(handlerID);
    return handlerID;
}

void ALooperRoster::unregisterHandler(ALooper::handler_id handlerID) {
    // Released after the lock: this may be the handler's last strong reference.
    sp<AHandler> handler;
    std::unique_lock<RWLock> exclusive(mLock);
    ssize_t index = mHandlers.indexOfKey(handlerID);
    if (index < 0) return;
    handler = mHandlers.valueAt(index).mHandler.toStrong();
    if (handler) handler->setID(0);
    mHandlers.removeItemsAt(index);
    mGeneration.fetch_add(1, std::memory_order_release);
}

void ALooperRoster::unregisterStaleHandlers() {
    // Released after the lock: a looper whose last reference is promoted here is
    // destroyed outside it.
    Vector<sp<ALooper>> activeLoopers;
    // Holds the one looper the vector had no room for, also until after the lock.
    sp<ALooper> unkept;
    std::unique_lock<RWLock> exclusive(mLock);
    for (size_t i = mHandlers.size(); i > 0;) {
        --i;
        sp<ALooper> looper = mHandlers.valueAt(i).mLooper.toStrong();
        if (!looper) {
            MIR_LOGV(kTag, "Unregistering stale handler %d", mHandlers.keyAt(i));
            mHandlers.removeItemsAt(i);
            mGeneration.fetch_add(1, std::memory_order_release);
        } else if (activeLoopers.add(looper) < 0) {
            // Out of memory: the rest of the sweep waits for the next new looper.
            unkept = looper;
            break;
        }
    }
}

void ALooperRoster::removeDeadEntry(ALooper::handler_id handlerID, bool handlerGone) {
    // Checked again: the entry may have changed while no lock was held. A promoted
    // object is released after the lock, as its last reference may go with it.
    sp<AHandler> handler;
    sp<ALooper> looper;
    std::unique_lock<RWLock> exclusive(mLock);
    ssize_t index = mHandlers.indexOfKey(handlerID);
    if (index < 0) return;
    const HandlerInfo& info = mHandlers.valueAt(index);
    bool dead;
    if (handlerGone) {
        handler = info.mHandler.toStrong();
        dead = !handler;
    } else {
        looper = info.mLooper.toStrong();
        dead = !looper;
    }
    if (dead) {
        mHandlers.removeItemsAt(index);
        mGeneration.fetch_add(1, std::memory_order_release);
    }
}

status_t ALooperRoster::postMessage(sp<AMessage> msg, int64_t delayUs) {
    const ALooper::handler_id target = msg->target();
    {
        std::shared_lock<RWLock> shared(mLock);
        ssize_t index = mHandlers.indexOfKey(target);
        // `msg` outlives the lock: it may hold the last reference to a looper.
        if (index < 0) return ERR_NOT_FOUND;
        // A looper with strong references cannot be destroyed while the lock is held
        // (its destructor waits for it), so it needs no reference of its own here.
        const WeakPtr<ALooper>& looper = mHandlers.valueAt(index).mLooper;
        const int32_t strong = looper.get_refs()->getStrongCount();
        if (strong > 0 && strong < RefBase::INITIAL_STRONG_VALUE) {
            looper.unsafe_get()->post(std::move(msg), delayUs);
            return OK;
        }
    }
    // Gone, or not yet referenced: settled the slow way, which also drops a dead entry.
    sp<ALooper> looper = findLooper(target);
    if (!looper) return ERR_NOT_FOUND;
    looper->post(std::move(msg), delayUs);
    return OK;
}

void ALooperRoster::waitForPostsInProgress() {
    std::unique_lock<RWLock> exclusive(mLock);
}

void ALooperRoster::deliverMessage(const sp<AMessage>& msg) {
    deliverMessage(msg, nullptr);
}

void ALooperRoster::deliverMessage(const sp<AMessage>& msg, DeliveryCache* cache) {
    const ALooper::handler_id target = msg->target();
    if (cache && cache->handler && cache->target == target &&
        cache->generation == mGeneration.load(std::memory_order_acquire)) {
        // Another holder besides the cache means the handler still lives for its owner.
        if (cache->handler->getStrongCount() > 1) {
            cache->handler->onMessageReceived(msg);
            return;
        }
        // Only the cache keeps it: its owner let it go, so it is gone for this delivery.
        cache->handler.clear();
    }
    sp<AHandler> handler;
    uint64_t generation;
    {
        std::shared_lock<RWLock> shared(mLock);
        generation = mGeneration.load(std::memory_order_acquire);
        ssize_t index = mHandlers.indexOfKey(target);
        if (index < 0) {
            MIR_LOGW(kTag, "failed to deliver message. Target handler not registered.");
            return;
        }
        handler = mHandlers.valueAt(index).mHandler.toStrong();
    }
    if (!handler) {
        MIR_LOGW(kTag, "failed to deliver message. Target handler %d registered, but object gone.",
                 target);
        removeDeadEntry(target, true);
        return;
    }
    if (cache) {
        cache->target = target;
        cache->handler = handler;
        cache->generation = generation;
    }
    handler->onMessageReceived(msg);
}

sp<ALooper> ALooperRoster::findLooper(ALooper::handler_id handlerID) {
    sp<ALooper> looper;
    {
        std::shared_lock<RWLock> shared(mLock);
        ssize_t index = mHandlers.indexOfKey(handlerID);
        if (index < 0) return nullptr;
        looper = mHandlers.valueAt(index).mLooper.toStrong();
    }
    if (!looper) removeDeadEntry(handlerID, false);
    return looper;
}

status_t ALooperRoster::postAndAwaitResponse(const sp<AMessage>& msg, sp<AMessage>* response) {
    sp<ALooper> looper = findLooper(msg->target());
    if (!looper) {
        MIR_LOGW(kTag,
                 "failed to post message. Target handler %d still registered, but object "
                 "gone.",
                 msg->target());
        response->clear();
        return ERR_NOT_FOUND;
    }
    Mutex::Autolock autoLock(mRepliesLock);
    uint32_t replyID = mNextReplyID++;
    msg->setInt32("replyID", static_cast<int32_t>(replyID));
    looper->post(msg, 0);
    ssize_t index;
    while ((index = mReplies.indexOfKey(replyID)) < 0) mRepliesCondition.wait(mRepliesLock);
    *response = mReplies.valueAt(index);
    mReplies.removeItemsAt(index);
    return OK;
}

void ALooperRoster::postReply(uint32_t replyID, const sp<AMessage>& reply) {
    Mutex::Autolock autoLock(mRepliesLock);
    if (mReplies.indexOfKey(replyID) >= 0) {
        reportCheckFailed(kTag, kSource, 194, "mReplies.indexOfKey(replyID) < 0");
    }
    mReplies.add(replyID, reply);
    mRepliesCondition.broadcast();
}

}  // namespace mirado
