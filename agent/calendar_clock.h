// The agent's calendar clock: where it reads the wall-clock time for what it
// reports (the hour of livesn), so tests can set the date.
// A CalendarClock may be called from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace brevalt {

using CalendarClock = std::function<std::chrono::system_clock::time_point()>;

// The system's wall clock.
inline CalendarClock systemCalendarClock() {
    return [] { return std::chrono::system_clock::now(); };
}

}  // namespace brevalt
