// Waiting in tests for something another thread or process makes true.
// Test-only; callable from any thread. For periods the code under test
// measures, use the injectable clock instead of waiting them out.
#pragma once

#include <chrono>
#include <functional>

namespace brevalt {

// Calls done() until it returns true or timeout has passed (real time);
// returns whether it held. It looks again after 1 ms at first and backs off
// to 20 ms, so a slow condition (an HTTP request) is not called in a loop.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace brevalt
