// Test helpers shared by the client tests: waiting for a condition, calling
// in while a client stops and starts, and scoped environment settings. Test-only; one thread uses
// each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mirado {

// Polls cond every 20 ms until it holds or timeoutMs of real time passed.
inline bool pollUntil(const std::function<bool()>& cond, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

inline double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs `calls` over and over on a thread of its own while this thread stops
// and starts the client `rounds` times; returns when both are done.
inline void callWhileStoppingAndStarting(const std::function<void(int)>& calls,
                                         const std::function<void()>& stop,
                                         const std::function<void()>& start, int rounds = 10) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
        for (int i = 0; !done; ++i) calls(i);
    });
    for (int round = 0; round < rounds; ++round) {
        stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        start();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    caller.join();
}

// Sets (or with a null value unsets) environment variables for its lifetime.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (hadOld_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace mirado
