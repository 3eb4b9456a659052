// Test helper: the relay's clock running ten times faster, for the whole
// test program. The reliable transport's worker threads outlive every test
// and keep reading the clock, so it is installed on first use and never
// taken back (nor freed). Any thread.
#pragma once

#include "relay/foundation/clock.h"

namespace mirado {

inline ScaledClock& fastClock() {
    static ScaledClock* clock = [] {
        auto* c = new ScaledClock(10);
        SetClock(c);
        return c;
    }();
    return *clock;
}

}  // namespace mirado
