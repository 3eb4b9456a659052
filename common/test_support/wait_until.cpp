/*
 * Polls a condition against a steady-clock deadline, checking before the clock, so even a zero
 * timeout tests it once.
 */
#include "common/test_support/wait_until.h"

#include <algorithm>
#include <thread>

namespace brevalt {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    using namespace std::chrono_literals;
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto pause = 1ms;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(pause);
        // The pauses run 1, 2, 4, 8, 16, then 20 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace brevalt
