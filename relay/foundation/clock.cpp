/*
 * Supplies monotonic time through one atomic pointer to the installed clock, with the steady clock
 * standing in when it is null. `systemTime` and `realWaitMs` look the pointer up on each call, so
 * a replacement takes effect at the next call.
 */
#include "relay/foundation/clock.h"

#include <time.h>

namespace mirado {
namespace {

int64_t steadyNowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Made on first use and never destroyed, so threads still running at exit can read it.
SteadyClock& steadyClock() {
    static SteadyClock* clock = new SteadyClock;
    return *clock;
}

std::atomic<Clock*> gInstalledClock{nullptr};

constexpr int64_t kManualClockPollNs = 1'000'000;

}  // namespace

int64_t SteadyClock::nowUs() {
    return steadyNowUs();
}

// A factor below 1 is replaced by 1, which keeps the clock moving forward and the division in
// `realWaitNs` valid.
ScaledClock::ScaledClock(int64_t factor)
    : factor_(factor > 0 ? factor : 1), startUs_(steadyNowUs()) {}

int64_t ScaledClock::nowUs() {
    return startUs_ + (steadyNowUs() - startUs_) * factor_;
}

int64_t ScaledClock::realWaitNs(int64_t clockNs) {
    // Rounds up so the real wait is not short: 1001 ns at factor 1000 gives 2 ns, not 1.
    return (clockNs + factor_ - 1) / factor_;
}

ManualClock::ManualClock(int64_t startUs) : nowUs_(startUs) {}

int64_t ManualClock::realWaitNs(int64_t clockNs) {
    return clockNs < kManualClockPollNs ? clockNs : kManualClockPollNs;
}

Clock& GetClock() {
    Clock* clock = gInstalledClock.load(std::memory_order_acquire);
    return clock ? *clock : steadyClock();
}

int64_t realWaitMs(int64_t clockUs) {
    return (GetClock().realWaitNs(clockUs * 1000) + 999'999) / 1'000'000;
}

Clock* SetClock(Clock* clock) {
    return gInstalledClock.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace mirado

int64_t systemTime(int /*clock*/) {
    return mirado::GetClock().nowUs() * 1000;
}

int toMillisecondTimeoutDelay(int64_t referenceTimeNs, int64_t timeoutTimeNs) {
    if (timeoutTimeNs <= referenceTimeNs) return 0;
    int64_t difference = timeoutTimeNs - referenceTimeNs;
    // Up to this limit the rounded-up result fits an int.
    if (difference > 2147483646LL * 1'000'000) return -1;
    return static_cast<int>((difference + 999'999) / 1'000'000);
}
