/*
 * Blocks a client thread in poll() on its socket together with an eventfd, so that a notification
 * from another thread ends the wait. Deadlines are kept on the relay's clock, while poll() sleeps
 * in slices of real time. A wait leaves the notification pending: until drain() is called, further
 * waits return kWoken at once.
 */
#include "relay/net/zelwire/client_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "relay/foundation/clock.h"

namespace mirado {

int64_t clientNowSeconds() {
    return GetClock().nowUs() / 1'000'000;
}

WakeSignal::WakeSignal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) close(fd_);
}

void WakeSignal::notify() {
    if (fd_ < 0) return;
    uint64_t one = 1;
    ssize_t written = write(fd_, &one, sizeof one);
    (void)written;  // a full counter already wakes the waiter
}

void WakeSignal::drain() {
    if (fd_ < 0) return;
    uint64_t count;
    // One read returns the whole count and resets it; the next fails with EAGAIN, which ends the
    // loop.
    while (read(fd_, &count, sizeof count) > 0) {
    }
}

WaitResult waitForSocket(int socket, short events, int64_t clockMs, WakeSignal& wake) {
    Clock& clock = GetClock();
    // Fixed once, so interrupted or sliced polls do not lengthen the wait.
    const int64_t deadlineUs = clock.nowUs() + clockMs * 1000;
    for (;;) {
        int64_t remainingUs = deadlineUs - clock.nowUs();
        if (remainingUs <= 0) return WaitResult::kTimeout;
        const int64_t realMs = realWaitMs(remainingUs);
        pollfd fds[2];
        nfds_t count = 0;
        if (wake.fd() >= 0) fds[count++] = {wake.fd(), POLLIN, 0};
        int socketAt = -1;
        if (socket >= 0) {
            socketAt = static_cast<int>(count);
            fds[count++] = {socket, events, 0};
        }
        // At most 1 s per poll, after which the clock is read again.
        int ready = poll(fds, count, realMs > 1000 ? 1000 : static_cast<int>(realMs));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return WaitResult::kError;
        }
        if (ready == 0) continue;
        // Checked first: with both ready, the wake wins.
        if (wake.fd() >= 0 && (fds[0].revents & POLLIN)) return WaitResult::kWoken;
        if (socketAt >= 0 && fds[socketAt].revents != 0) {
            if (fds[socketAt].revents & POLLNVAL) return WaitResult::kError;
            return WaitResult::kReady;
        }
    }
}

int64_t RetryBackoff::failed() {
    int64_t delay = nextMs_;
    // Successive failures return 1000, 2000, 4000, 8000, then 8000 until succeeded().
    nextMs_ = nextMs_ * 2 > kMaxMs ? kMaxMs : nextMs_ * 2;
    return delay;
}

}  // namespace mirado
