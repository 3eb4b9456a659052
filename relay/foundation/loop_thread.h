// Which thread runs a loop, so that operations a header reserves for the
// loop thread can check their caller. In checked builds (debug builds, and
// every build with BREVALT_LOOP_THREAD_CHECKS, the default) a call from
// another thread while the loop runs is reported with a line on stderr
// naming the operation. Debug builds and test programs then abort, so the
// fault shows at the wrong call and not as a rare corruption later; the
// programs of the bundle log that one error line and the call goes on, as a
// failed check never ends the shipped program. Unchecked builds compile the
// checks away.
//
// A test program marks itself by defining the C symbol
// brevalt_failed_loop_checks_end_program as true (every test of the tree
// does, through its test set-up).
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

    // Reports (checked builds) when the loop runs on another thread than the
    // caller's, then aborts or goes on as the header comment says; operation
    // names the call in the message.
    void check(const char* operation) const {
        if constexpr (kLoopThreadChecks) {
            const std::thread::id owner = owner_.load();
            if (owner != std::thread::id() && owner != std::this_thread::get_id()) {
                failed(operation);
            }
        }
    }

  private:
    static void failed(const char* operation);

    std::atomic<std::thread::id> owner_{};
};

// True when a failed check ends this program (see the header comment).
bool failedLoopChecksEndProgram();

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
