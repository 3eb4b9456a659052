// ALooperRoster: the process-wide table from handler ids to their looper and handler,
// so that a message carries only its target's id. It holds loopers and handlers weakly:
// their owners keep them alive. There is one roster, gLooperRoster, made on first use
// and never destroyed (loopers may still run while the process ends).
//
// Safe for concurrent use by multiple threads (one lock of its own). Lock order: the
// roster's lock may be held while a looper's lock is taken, never the reverse; no
// roster lock is held while a handler runs, and handlers are never destroyed under it.
//
// Results: registerHandler gives the new id (ids start at 1 and are never reused) or
// ERR_INVALID_OPERATION for a handler already registered; postMessage gives OK or
// ERR_NOT_FOUND when the target has no live looper (the message is dropped).
#pragma once

#include <cstdint>

#include "relay/foundation/a_looper.h"
#include "relay/foundation/cond_var.h"
#include "relay/foundation/keyed_vector.h"
#include "relay/foundation/mutex.h"
#include "relay/foundation/ref_base.h"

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

    status_t postMessage(const sp<AMessage>& msg, int64_t delayUs = 0);
    // Hands the message to its target's handler; called on the looper's thread.
    void deliverMessage(const sp<AMessage>& msg);

    // Posts and waits, without time-out, for the reply. ERR_NOT_FOUND when the target
    // has no live looper.
    status_t postAndAwaitResponse(const sp<AMessage>& msg, sp<AMessage>* response);
    void postReply(uint32_t replyID, const sp<AMessage>& reply);

    // The looper of a handler id, or null.
    sp<ALooper> findLooper(ALooper::handler_id handlerID);

  private:
    struct HandlerInfo {
        WeakPtr<ALooper> mLooper;
        WeakPtr<AHandler> mHandler;
    };

    Mutex mLock;
    KeyedVector<ALooper::handler_id, HandlerInfo> mHandlers;
    ALooper::handler_id mNextHandlerID;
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
