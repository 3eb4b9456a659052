// The thread of a server client (the location-server and the P2P-server
// clients): its start and stop, the flag its loop checks, and the wake
// signal that ends its waits at once.
//
// start(), stop() and running() may be called from any thread, the client
// thread itself included: stop() from the client thread detaches it, and it
// ends by itself when its loop sees running() false. wake() is notified
// from any thread; only the client thread waits on it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "relay/net/zelwire/client_wait.h"

namespace mirado {

class ClientThread {
  public:
    // tag names the client in the log.
    explicit ClientThread(const char* tag);
    // Stops the thread as stop() does, with nothing to run.
    ~ClientThread();
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;

    // Runs body on a new thread unless one runs (a thread that ended by
    // itself is joined first). Ignores SIGPIPE for the process, as the
    // clients write to sockets the peer may have closed. A thread that
    // cannot be made is logged, and running() stays false.
    void start(std::function<void()> body);

    // Ends the thread, under the start/stop lock: running() turns false,
    // stopping() runs, the thread is woken and joined, then stopped(joined)
    // runs; joined is false when the caller is the client thread itself
    // (detached). Nothing runs when no thread was started since the last
    // stop.
    void stop(const std::function<void()>& stopping = {},
              const std::function<void(bool joined)>& stopped = {});

    // True from start() until stop() or ended().
    bool running() const { return running_.load(); }
    // For the client thread when its loop ends by itself: running() turns
    // false, and the next start() joins the thread.
    void ended() { running_.store(false); }

    WakeSignal& wake() { return wake_; }

  private:
    const char* tag_;
    std::atomic<bool> running_{false};
    std::mutex startStopLock_;
    std::thread thread_;
    WakeSignal wake_;
};

}  // namespace mirado
