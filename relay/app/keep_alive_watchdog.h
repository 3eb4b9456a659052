// The relay's keep-alive watchdog. The agent signals the relay (SIGUSR1) on
// every keep-alive request of the page; the relay ends itself once 60 s have
// passed without one.
//
// Time is counted in one counter of milliseconds since the last keep-alive:
// - stream time, added by the video path about once a second, each step at
//   most kMaxStreamStepMs, so a forward jump of the camera's clock cannot end
//   a relay that is kept alive;
// - once no stream time has been counted for more than kQuietMs of the
//   monotonic clock (no video, or a camera clock that went back), the
//   backstop's ticks add the monotonic time that passes, so a relay whose
//   camera sends nothing ends too.
// keepAlive() only stores 0 into the counter and is async-signal-safe.
// addStreamTime() runs on the video path's thread, tick() on the backstop's;
// both may run at once. Crossing the limit calls the expiry action once, on
// the thread that crossed it; the relay's action ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

class KeepAliveWatchdog {
  public:
    static constexpr int64_t kDefaultLimitMs = 60000;
    static constexpr int64_t kReportMs = 15000;
    static constexpr int64_t kMaxStreamStepMs = 5000;
    static constexpr int64_t kQuietMs = 3000;

    enum class Verdict { kAlive, kReport, kExpired };

    // `startMs` is the monotonic time now; the first quiet spell counts from it.
    KeepAliveWatchdog(int64_t limitMs, int64_t startMs, std::function<void()> onExpired);
    KeepAliveWatchdog(const KeepAliveWatchdog&) = delete;
    KeepAliveWatchdog& operator=(const KeepAliveWatchdog&) = delete;

    void keepAlive() noexcept { counterMs_.store(0); }

    // Adds `stepMs` of stream time (clamped to 0..kMaxStreamStepMs). kReport
    // when the counter is above kReportMs, kExpired (after the expiry action)
    // above the limit.
    Verdict addStreamTime(int64_t stepMs);

    // The backstop's check at monotonic time `nowMs`.
    Verdict tick(int64_t nowMs);

    int64_t counterMs() const { return counterMs_.load(); }
    int64_t limitMs() const { return limitMs_; }

  private:
    Verdict judge(int64_t counter);

    static_assert(std::atomic<int64_t>::is_always_lock_free);
    std::atomic<int64_t> counterMs_{0};
    std::atomic<uint64_t> streamSteps_{0};
    std::atomic<bool> expired_{false};
    const int64_t limitMs_;
    const std::function<void()> onExpired_;
    // The backstop's own state (tick's thread only).
    uint64_t seenSteps_ = 0;
    int64_t lastProgressMs_;
    int64_t lastTickMs_;
};
