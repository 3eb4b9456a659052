// Test helpers shared by the client tests: waiting for a condition and
// calling in while a client stops and starts. Test-only; one thread uses
// each.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "common/test_support/wait_until.h"

namespace mirado {

using brevalt::waitUntil;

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
    std::atomic<int> made{0};
    std::thread caller([&] {
        for (int i = 0; !done; ++i) {
            calls(i);
            ++made;
        }
    });
    // Each state lasts until a few rounds of calls have been made in it.
    auto callsMade = [&] {
        const int before = made.load();
        waitUntil([&] { return made.load() >= before + 3; });
    };
    for (int round = 0; round < rounds; ++round) {
        stop();
        callsMade();
        start();
        callsMade();
    }
    done = true;
    caller.join();
}

using brevalt::ScopedEnv;

}  // namespace mirado
