// The relay's monotonic clock, behind one replaceable seam.
//
// Every looper due time, every timed wait of CondVar and ALooper::GetNowUs read the
// clock installed here, so a step of the system's calendar clock neither stalls nor
// fires timers. Tests install a faster or hand-driven clock to run periods of many
// seconds in milliseconds. Calendar time (log stamps, dates) does not come from here.
//
// All clocks are safe for concurrent use by multiple threads. SetClock may be called
// from any thread. A clock must outlive every thread that may still read it: install it
// before starting the loopers that use it and restore the previous one only after they
// have stopped (ScopedClock does this for a scope). Nothing here fails.
#pragma once

#include <atomic>
#include <cstdint>

namespace mirado {

class Clock {
  public:
    virtual ~Clock() = default;
    // Microseconds on this clock; never decreases.
    virtual int64_t nowUs() = 0;
    // How long, in real nanoseconds, a thread should block for a wait that lasts
    // `clockNs` nanoseconds of this clock. Waiters re-check their condition after every
    // wake-up, so a clock may answer with less (a hand-driven clock polls).
    virtual int64_t realWaitNs(int64_t clockNs) = 0;
};

// The system's monotonic clock (CLOCK_MONOTONIC), the default.
class SteadyClock : public Clock {
  public:
    int64_t nowUs() override;
    int64_t realWaitNs(int64_t clockNs) override { return clockNs; }
};

// Runs `factor` times faster than the steady clock, starting from the steady clock's
// present time: with factor 1000 a 60-second period passes in 60 ms.
class ScaledClock : public Clock {
  public:
    explicit ScaledClock(int64_t factor);
    int64_t nowUs() override;
    int64_t realWaitNs(int64_t clockNs) override;

  private:
    const int64_t factor_;
    const int64_t startUs_;
};

// Moves only when told to. Waiters poll every millisecond of real time, so advancing
// the clock releases them shortly after.
class ManualClock : public Clock {
  public:
    explicit ManualClock(int64_t startUs = 1'000'000);
    int64_t nowUs() override { return nowUs_.load(); }
    int64_t realWaitNs(int64_t clockNs) override;
    void advanceUs(int64_t deltaUs) { nowUs_.fetch_add(deltaUs > 0 ? deltaUs : 0); }

  private:
    std::atomic<int64_t> nowUs_;
};

// The installed clock (a SteadyClock unless replaced).
Clock& GetClock();
// Installs `clock` (null restores the steady clock) and returns the one it replaced.
Clock* SetClock(Clock* clock);

// Real milliseconds a poll should block for a wait of `clockUs` on the installed clock,
// rounded up so that the wait never ends before its time (0 only for no wait).
int64_t realWaitMs(int64_t clockUs);

// Installs a clock for the lifetime of this object.
class ScopedClock {
  public:
    explicit ScopedClock(Clock* clock) : previous_(SetClock(clock)) {}
    ~ScopedClock() { SetClock(previous_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    Clock* previous_;
};

}  // namespace mirado

// Nanoseconds on the installed monotonic clock. The clock argument is accepted and
// ignored: every clock is the one monotonic clock, with microsecond resolution.
int64_t systemTime(int clock = 0);

// Milliseconds from `referenceTimeNs` to `timeoutTimeNs`, rounded up: 0 when the timeout
// is not later, -1 when the difference exceeds (2^31 - 2) * 10^6 ns.
int toMillisecondTimeoutDelay(int64_t referenceTimeNs, int64_t timeoutTimeNs);
