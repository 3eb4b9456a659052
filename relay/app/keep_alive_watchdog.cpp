/*
 * Judges one atomic counter fed from two sides: stream steps add to it directly, ticks only after
 * streamSteps_ has stood still for longer than kQuietMs.
 */
#include "relay/app/keep_alive_watchdog.h"

#include <algorithm>
#include <utility>

KeepAliveWatchdog::KeepAliveWatchdog(int64_t limitMs, int64_t startMs,
                                     std::function<void()> onExpired)
    : limitMs_(limitMs), onExpired_(std::move(onExpired)), lastProgressMs_(startMs),
      lastTickMs_(startMs) {}

KeepAliveWatchdog::Verdict KeepAliveWatchdog::addStreamTime(int64_t stepMs) {
    const int64_t step = std::clamp<int64_t>(stepMs, 0, kMaxStreamStepMs);
    streamSteps_.fetch_add(1);
    // fetch_add returns the old value, so the step is added again to judge the sum this call made.
    return judge(counterMs_.fetch_add(step) + step);
}

KeepAliveWatchdog::Verdict KeepAliveWatchdog::tick(int64_t nowMs) {
    const int64_t elapsed = std::max<int64_t>(0, nowMs - lastTickMs_);
    lastTickMs_ = nowMs;
    const uint64_t steps = streamSteps_.load();
    if (steps != seenSteps_) {
        seenSteps_ = steps;
        lastProgressMs_ = nowMs;
        return judge(counterMs_.load());
    }
    if (nowMs - lastProgressMs_ <= kQuietMs) return judge(counterMs_.load());
    // Adds only the time since the last tick, not the whole quiet spell.
    return judge(counterMs_.fetch_add(elapsed) + elapsed);
}

KeepAliveWatchdog::Verdict KeepAliveWatchdog::judge(int64_t counter) {
    if (counter > limitMs_) {
        // The exchange lets one thread through, even if both cross the limit together.
        if (!expired_.exchange(true) && onExpired_) onExpired_();
        return Verdict::kExpired;
    }
    return counter > kReportMs ? Verdict::kReport : Verdict::kAlive;
}
