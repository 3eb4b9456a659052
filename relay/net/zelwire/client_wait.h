// Waiting for the two server clients' threads: whole seconds and timed
// waits on the relay's clock (the foundation's clock seam, so tests can
// shorten every period), a wake signal that ends any wait at once (used by
// stop and by new work), and the back-off between failed connections.
//
// WakeSignal may be notified from any thread; waits are made by the client
// thread that owns the signal. RetryBackoff belongs to one thread.
#pragma once

#include <cstdint>

namespace mirado {

// Whole seconds on the relay's clock.
int64_t clientNowSeconds();

// Wakes a waiting client thread. Made with the client and kept for its
// whole life; a failed eventfd leaves fd() -1 and waits become plain sleeps.
class WakeSignal {
  public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    int fd() const { return fd_; }
    void notify();
    // Clears pending notifications.
    void drain();

  private:
    int fd_;
};

enum class WaitResult { kReady, kTimeout, kWoken, kError };

// Waits up to clockMs milliseconds of the relay's clock until socket (when
// >= 0) has one of events (POLLIN, POLLOUT), or the wake signal fires.
// kReady also covers error and hang-up conditions of the socket.
WaitResult waitForSocket(int socket, short events, int64_t clockMs, WakeSignal& wake);

// Delay before the next attempt after a failed or lost connection: 1 s,
// doubled after every failure up to 8 s; back to 1 s after a success.
class RetryBackoff {
  public:
    static constexpr int64_t kFirstMs = 1000;
    static constexpr int64_t kMaxMs = 8000;

    // The delay to wait now; the next one is doubled.
    int64_t failed();
    void succeeded() { nextMs_ = kFirstMs; }

  private:
    int64_t nextMs_ = kFirstMs;
};

}  // namespace mirado
