// ALooper: runs one thread that takes timed messages from a queue ordered by due time
// (equal due times in posting order) and hands each, when due, to the handler it names.
// GetNowUs is the relay's monotonic clock in microseconds (clock.h), which every due
// time and time-out of the relay reads.
//
// Any thread may post (through AMessage::post) and call start/stop/registerHandler.
// No looper lock is held while a handler runs, so a handler may post, register,
// unregister and stop its own looper. After stop() returns no further message is
// delivered (at most the delivery in progress completes); called from the looper's own
// thread it returns at once, from another thread it waits for that delivery. Messages
// still queued stay queued until a new start() or the looper's destruction, which
// releases them undelivered.
//
// For speed, one step of the loop takes a run of due messages under one lock and
// delivers them one by one (a stop between two of them puts the rest back at the front
// of the queue), and a loop that finds the queue empty looks again for a few
// microseconds before it sleeps, so that posts in quick succession need not wake it.
//
// Results: start gives OK, ERR_INVALID_OPERATION when already running, or the thread
// creation failure; stop gives OK or ERR_INVALID_OPERATION when not running;
// registerHandler gives the new handler id or ERR_INVALID_OPERATION.
#pragma once

#include <atomic>
#include <cstdint>

#include "relay/foundation/a_string.h"
#include "relay/foundation/cond_var.h"
#include "relay/foundation/list.h"
#include "relay/foundation/mutex.h"
#include "relay/foundation/ref_base.h"
#include "relay/foundation/status.h"
#include "relay/foundation/vector.h"

namespace mirado {

struct AHandler;
struct AMessage;
struct ALooperRoster;

struct ALooper : public RefBase {
    typedef int32_t event_id;
    typedef int32_t handler_id;

    ALooper();

    // Copies the name; it is handed to the thread only (threads are not named).
    void setName(const char* name);

    handler_id registerHandler(const sp<AHandler>& handler);
    void unregisterHandler(handler_id handlerID);

    status_t start(bool runOnCallingThread = false, bool canCallJava = false, int32_t priority = 0);
    status_t stop();

    // Microseconds on the relay's monotonic clock.
    static int64_t GetNowUs();

  protected:
    ~ALooper() override;

  private:
    friend struct ALooperRoster;
    struct LooperThread;

    struct Event {
        // Posters make queue entries and the looper's thread frees them, for every
        // message: their nodes come from a pool.
        static constexpr bool kPooledListNodes = true;
        int64_t mWhenUs;
        sp<AMessage> mMessage;
    };

    // Queues the message, due `delayUs` from now (at once for 0 or less). Called by the
    // roster only.
    void post(sp<AMessage> msg, int64_t delayUs);
    // One step of the loop: waits, or delivers one due message. False once stopped.
    bool loop();
    void lingerForPost();

    Mutex mLock;
    CondVar mQueueChangedCondition;
    AString mName;
    List<Event> mEventQueue;
    sp<LooperThread> mThread;
    bool mRunningLocally;
    // Whether the loop, finding the queue empty, has already looked again once.
    bool mLingered = false;
    // Set with every post, cleared when the loop empties the queue; read without the
    // lock while the loop lingers.
    std::atomic<bool> mQueuedHint{false};

    ALooper(const ALooper&) = delete;
    ALooper& operator=(const ALooper&) = delete;
};

}  // namespace mirado
