// ALooperRoster: the process-wide table from handler ids to their looper and handler,
// so that a message carries only its target's id. It holds loopers and handlers weakly:
// their owners keep them alive. There is one roster, gLooperRoster, made on first use
// and never destroyed (loopers may still run while the process ends).
//
// Safe for concurrent use by multiple threads. Its table lock is shared by lookups
// (posting and delivery) and exclusive for changes; a waiting change goes before new
// lookups, so posting that never stops cannot starve registration. Lock order: a roster
// lock may be held while a looper's lock is taken, never the reverse; no roster lock is
// held while a handler runs, and handlers and loopers are never destroyed under it (a
// looper's destructor takes the table lock). A post to a live looper runs under the shared
// table lock instead of taking a reference to the looper, which every poster would
// contend on.
//
// Results: registerHandler gives the new id (ids start at 1 and are never reused) or
// ERR_INVALID_OPERATION for a handler already registered; postMessage gives OK or
// ERR_NOT_FOUND when the target has no live looper (the message is dropped).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "relay/foundation/a_handler.h"
#include "relay/foundation/a_looper.h"
#include "relay/foundation/cond_var.h"
#include "relay/foundation/keyed_vector.h"
#include "relay/foundation/mutex.h"
#include "relay/foundation/ref_base.h"
#include "relay/foundation/rw_lock.h"

namespace mirado {

struct AHandler;
struct AMessage;

struct ALooperRoster {
    ALooperRoster();

    ALooper::handler_id registerHandler(const sp<ALooper>& looper, const sp<AHandler>& handler);
    // Ignores ids not in the table.
    void unregisterHandler(ALooper::handler_id handlerID);
    // Removes every entry whose looper is gone.
    void unregisterStaleHandlers();

    status_t postMessage(sp<AMessage> msg, int64_t delayUs = 0);
    // Hands the message to its target's handler; called on the looper's thread.
    void deliverMessage(const sp<AMessage>& msg);

    // The handler found by the last delivery of one loop step, reused for the next
    // message to the same target while no handler was unregistered or removed since and
    // somebody besides the cache still holds it.
    struct DeliveryCache {
        ALooper::handler_id target = 0;
        sp<AHandler> handler;
        uint64_t generation = 0;
    };
    void deliverMessage(const sp<AMessage>& msg, DeliveryCache* cache);

    // Posts and waits, without time-out, for the reply. ERR_NOT_FOUND when the target
    // has no live looper.
    status_t postAndAwaitResponse(const sp<AMessage>& msg, sp<AMessage>* response);
    void postReply(uint32_t replyID, const sp<AMessage>& reply);

    // The looper of a handler id, or null.
    sp<ALooper> findLooper(ALooper::handler_id handlerID);

    // Returns once no post that found a looper alive without taking a reference to it
    // is still running. Called by a looper's destructor, before its members go.
    void waitForPostsInProgress();

  private:
    struct HandlerInfo {
        WeakPtr<ALooper> mLooper;
        WeakPtr<AHandler> mHandler;
    };

    // Removes the entry of `handlerID` if its looper (or, for `handlerGone`, its handler)
    // is gone; takes the table lock exclusively.
    void removeDeadEntry(ALooper::handler_id handlerID, bool handlerGone);

    RWLock mLock;  // guards mHandlers and mNextHandlerID; prefers writers
    // Counts removals from mHandlers (changed under mLock held exclusively).
    std::atomic<uint64_t> mGeneration{0};
    KeyedVector<ALooper::handler_id, HandlerInfo> mHandlers;
    ALooper::handler_id mNextHandlerID;
    Mutex mRepliesLock;  // guards mNextReplyID and mReplies
    uint32_t mNextReplyID;
    CondVar mRepliesCondition;
    KeyedVector<uint32_t, sp<AMessage>> mReplies;

    ALooperRoster(const ALooperRoster&) = delete;
    ALooperRoster& operator=(const ALooperRoster&) = delete;
};

// The one roster, made on first call and never destroyed.
ALooperRoster& looperRoster();

// The same roster by its customary name (bound during static initialisation; code that
// may run before main uses looperRoster()).
extern ALooperRoster& gLooperRoster;

}  // namespace mirado
