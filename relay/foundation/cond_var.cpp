/*
 * Waits on a standard condition variable with a mutex that the caller has already locked and keeps
 * afterwards.
 */
#include "relay/foundation/cond_var.h"

#include <chrono>

#include "relay/foundation/clock.h"

namespace mirado {

void CondVar::wait(Mutex& mutex) {
    // Adopts the existing lock; locking again here would deadlock.
    std::unique_lock<std::mutex> held(mutex.mMutex, std::adopt_lock);
    mCond.wait(held);
    held.release();  // the caller still holds the mutex
}

void CondVar::waitRelative(Mutex& mutex, int64_t relativeNs) {
    std::unique_lock<std::mutex> held(mutex.mMutex, std::adopt_lock);
    const int64_t realNs = relativeNs > 0 ? GetClock().realWaitNs(relativeNs) : 0;
    mCond.wait_for(held, std::chrono::nanoseconds(realNs));
    held.release();
}

}  // namespace mirado
