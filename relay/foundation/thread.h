// Thread: a reference-counted thread object whose system thread calls threadLoop() again
// and again until it returns false, readyToRun() fails or exit is requested. Subclasses
// supply threadLoop(); the message looper (a_looper.h) runs each looper on one.
//
// Between two passes the loop holds only a weak reference, so releasing the last
// outside sp ends the loop after the current pass (the object is then deleted on its
// own thread). Every operation may be called from any thread, except that
// requestExitAndWait() and join() refuse to wait from the thread itself.
//
// Results: run() gives OK, ERR_INVALID_OPERATION while running, or ERR_UNKNOWN when the
// system thread cannot be created (the object then stays stopped and usable).
// requestExitAndWait() and join() give readyToRun()'s result, or ERR_WOULD_BLOCK from
// the thread itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relay/foundation/cond_var.h"
#include "relay/foundation/mutex.h"
#include "relay/foundation/ref_base.h"
#include "relay/foundation/status.h"
#include "relay/foundation/threads.h"

namespace mirado {

class Thread : virtual public RefBase {
  public:
    explicit Thread(bool canCallJava = false);
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the loop on a new detached system thread. The name and priority are not
    // applied to it; a stack size of 0 means the system default.
    virtual status_t run(const char* name = nullptr, int32_t priority = 0, size_t stack = 0);

    // Asks the loop to end after the current pass. It wakes nothing: a threadLoop that
    // waits must be woken by the subclass.
    virtual void requestExit();

    // Runs once on the new thread before the first pass; an error ends the loop.
    virtual status_t readyToRun();

    // Requests exit and waits, without time-out, until the loop has ended.
    status_t requestExitAndWait();
    // Waits, without time-out, until the loop has ended (exit is not requested).
    status_t join();

    bool exitPending() const;
    bool isRunning() const;

  protected:
    virtual bool threadLoop() = 0;

  private:
    static int _threadLoop(void* user);
    status_t waitForLoopEnd(bool requestExit, const char* what);

    const bool mCanCallJava;
    mir_thread_id_t mThread;
    mutable Mutex mLock;
    CondVar mThreadExitedCondition;
    status_t mStatus;
    bool mExitPending;
    bool mRunning;
    sp<Thread> mHoldSelf;
};

}  // namespace mirado
