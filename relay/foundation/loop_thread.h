// Which thread runs a loop, so that operations a header reserves for the
// loop thread can check their caller. In checked builds (debug builds, and
// every build with BREVALT_LOOP_THREAD_CHECKS, which the test trees set) a
// call from another thread while the loop runs aborts with a line on
// stderr naming the operation: the fault shows at the wrong call, not as a
// rare corruption later. Unchecked builds compile the checks away.
//
// enter() and leave() are called by the loop itself on its own thread;
// check() from anywhere. Before the loop first runs and after it ended,
// every thread counts as the loop's (set-up and tear-down run elsewhere).
#pragma once

#include <atomic>
#include <thread>

namespace mirado {

#if !defined(NDEBUG) || defined(BREVALT_LOOP_THREAD_CHECKS)
inline constexpr bool kLoopThreadChecks = true;
#else
inline constexpr bool kLoopThreadChecks = false;
#endif

class LoopThread {
  public:
    LoopThread() = default;
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // The calling thread runs the loop until leave().
    void enter() { owner_.store(std::this_thread::get_id()); }
    void leave() { owner_.store(std::thread::id()); }

    // Aborts (checked builds) when the loop runs on another thread than the
    // caller's; operation names the call in the message.
    void check(const char* operation) const {
        if constexpr (kLoopThreadChecks) {
            const std::thread::id owner = owner_.load();
            if (owner != std::thread::id() && owner != std::this_thread::get_id()) {
                failed(operation);
            }
        }
    }

  private:
    [[noreturn]] static void failed(const char* operation);

    std::atomic<std::thread::id> owner_{};
};

// Enters the loop for the lifetime of the object.
class LoopThreadScope {
  public:
    explicit LoopThreadScope(LoopThread& thread) : thread_(thread) { thread_.enter(); }
    ~LoopThreadScope() { thread_.leave(); }
    LoopThreadScope(const LoopThreadScope&) = delete;
    LoopThreadScope& operator=(const LoopThreadScope&) = delete;

  private:
    LoopThread& thread_;
};

}  // namespace mirado
