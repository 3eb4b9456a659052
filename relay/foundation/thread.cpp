/*
 * Runs an object's passes on a system thread that keeps the object alive while it works. run()
 * prepares the state under mLock and leaves a self reference in mHoldSelf, which _threadLoop()
 * takes over and then trades for a weak one between passes. An exit request only sets a flag that
 * the loop reads after readyToRun() and after a pass. When the loop stops for a result or a
 * request, it clears mRunning and broadcasts, which releases callers sleeping in waitForLoopEnd().
 */
#include "relay/foundation/thread.h"

#include "relay/foundation/mir_log.h"

namespace mirado {
namespace {
constexpr char kTag[] = "autils.threads";
}

Thread::Thread(bool canCallJava)
    : mCanCallJava(canCallJava),
      mThread(kNoThreadId),
      mStatus(OK),
      mExitPending(false),
      mRunning(false) {}

Thread::~Thread() {}

status_t Thread::readyToRun() {
    return OK;
}

status_t Thread::run(const char* name, int32_t priority, size_t stack) {
    sp<Thread> selfOnFailure;  // dropped after the lock is released
    {
        Mutex::Autolock _l(mLock);
        if (mRunning) return ERR_INVALID_OPERATION;

        mStatus = OK;
        mExitPending = false;
        mThread = kNoThreadId;
        // Keeps this object alive until the new thread has taken its own reference.
        mHoldSelf = this;
        mRunning = true;

        mir_thread_id_t id = kNoThreadId;
        const char* threadName = name ? name : "Thread";
        int created =
            mCanCallJava
                ? gCreateThreadFn(_threadLoop, this, threadName, priority, stack, &id)
                : mirCreateRawThreadEtc(_threadLoop, this, threadName, priority, stack, &id);
        if (created) {
            // mLock is still held here, so even a thread that ends at once cannot write
            // kNoThreadId before this store.
            mThread = id;
            return OK;
        }
        mStatus = ERR_UNKNOWN;
        mRunning = false;
        mThread = kNoThreadId;
        // The self reference may be the only one: releasing it here, under our own lock,
        // would destroy the lock while it is held.
        selfOnFailure = std::move(mHoldSelf);
    }
    return ERR_UNKNOWN;
}

int Thread::_threadLoop(void* user) {
    Thread* const self = static_cast<Thread*>(user);
    sp<Thread> strong(self->mHoldSelf);
    WeakPtr<Thread> weak(strong);
    // Cleared only once strong exists, since this may be the sole reference to the object.
    self->mHoldSelf.clear();

    bool first = true;
    do {
        bool result;
        if (first) {
            first = false;
            status_t status = self->readyToRun();
            bool exitPending;
            {
                Mutex::Autolock _l(self->mLock);
                self->mStatus = status;
                exitPending = self->mExitPending;
            }
            // A pending exit skips the pass but yields true; the check below ends the loop anyway
            // because it tests mExitPending too.
            result = (status == OK) ? (exitPending ? true : self->threadLoop()) : false;
        } else {
            result = self->threadLoop();
        }

        {
            Mutex::Autolock _l(self->mLock);
            if (!result || self->mExitPending) {
                self->mExitPending = true;
                self->mRunning = false;
                self->mThread = kNoThreadId;
                self->mThreadExitedCondition.broadcast();
                // Leaves the lock's scope as well, so mLock is free before strong is dropped at
                // return and possibly deletes the object.
                break;
            }
        }
        // Between passes hold only the weak reference, so the last outside sp can end us.
        strong.clear();
        // Null means the clear above deleted the object, so self must not be touched after this.
        strong = weak.toStrong();
    } while (strong);
    return 0;
}

void Thread::requestExit() {
    Mutex::Autolock _l(mLock);
    mExitPending = true;
}

status_t Thread::waitForLoopEnd(bool requestExit, const char* what) {
    Mutex::Autolock _l(mLock);
    // Checked before the flag is set, so a refused call leaves no exit request behind.
    if (mThread == mirGetThreadId()) {
        __mir_log_print(MIR_LOG_WARN, kTag,
                        "Thread (this=%p): don't call %s() from this Thread object's thread. "
                        "It's a guaranteed deadlock!",
                        static_cast<void*>(this), what);
        return ERR_WOULD_BLOCK;
    }
    if (requestExit) mExitPending = true;
    while (mRunning) mThreadExitedCondition.wait(mLock);
    // After this wait exitPending() reads false, while after join() it stays true until the next
    // run().
    if (requestExit) mExitPending = false;
    return mStatus;
}

status_t Thread::requestExitAndWait() {
    return waitForLoopEnd(true, "waitForExit");
}

status_t Thread::join() {
    return waitForLoopEnd(false, "join");
}

bool Thread::exitPending() const {
    Mutex::Autolock _l(mLock);
    return mExitPending;
}

bool Thread::isRunning() const {
    Mutex::Autolock _l(mLock);
    return mRunning;
}

}  // namespace mirado
