// CondVar: a condition variable used with a Mutex the caller holds. Waits may wake
// without cause; callers re-check their condition. Timed waits are measured on the
// relay's monotonic clock (clock.h), so a step of the calendar clock does not move them
// and a test clock can shorten them. Any thread may call every operation.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "relay/foundation/mutex.h"

namespace mirado {

class CondVar {
  public:
    CondVar() = default;
    ~CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // REQUIRES: `mutex` is held by the caller; it is released while waiting.
    void wait(Mutex& mutex);
    // Waits until signalled or until `relativeNs` nanoseconds of the monotonic clock
    // have passed. REQUIRES: `mutex` is held by the caller.
    void waitRelative(Mutex& mutex, int64_t relativeNs);
    void signal() { mCond.notify_one(); }
    void broadcast() { mCond.notify_all(); }

  private:
    std::condition_variable mCond;
};

}  // namespace mirado
