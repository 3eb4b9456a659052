/*
 * Tests the clocks and the functions that read them. Manual clocks give exact expectations, while
 * tests on real time use only bounds, since scheduling may add any delay. The installed clock is
 * global state, so it is replaced within a scope that restores it.
 */
#include "relay/foundation/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace mirado;

TEST(Clock, SystemTimeIgnoresItsClockArgumentAndNeverGoesBack) {
    int64_t a = systemTime(0);
    int64_t b = systemTime(1);
    int64_t c = systemTime(3);
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
    EXPECT_LT(c - a, 1'000'000'000) << "the same clock, read one after another";
    EXPECT_EQ(a % 1000, 0) << "microsecond resolution";
}

TEST(Clock, ReplacedClockIsWhatSystemTimeReads) {
    ManualClock manual(5'000'000);
    {
        // The inner scope ends before `manual` does, so the global pointer never refers to a
        // destroyed clock.
        ScopedClock installed(&manual);
        EXPECT_EQ(systemTime(), 5'000'000'000LL);
        manual.advanceUs(250);
        EXPECT_EQ(systemTime(), 5'000'250'000LL);
        manual.advanceUs(-10);
        EXPECT_EQ(manual.nowUs(), 5'000'250) << "a monotonic clock never goes back";
    }
    EXPECT_NE(systemTime(), 5'000'250'000LL) << "the steady clock is back";
}

TEST(Clock, ScaledClockRunsFasterAndShortensWaits) {
    ScaledClock fast(1000);
    int64_t start = fast.nowUs();
    // Real time passing is what this clock is measured against.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(fast.nowUs() - start, 5'000'000) << "5 ms of real time is 5 s of this clock";
    // 60 s divided by the factor 1000 leaves 60 ms of real waiting.
    EXPECT_EQ(fast.realWaitNs(60'000'000'000LL), 60'000'000);
    ManualClock manual;
    // A wait shorter than the polling step is passed through unchanged.
    EXPECT_EQ(manual.realWaitNs(10), 10);
    EXPECT_EQ(manual.realWaitNs(60'000'000'000LL), 1'000'000) << "hand-driven clocks poll";
}

TEST(Clock, MillisecondTimeoutDelay) {
    struct Case {
        int64_t reference, timeout;
        int expected;
    };
    // The cases sit on both sides of each boundary: 1,000,000 ns is exactly 1 ms, and one more
    // nanosecond rounds to 2. The last case shows that the limit applies to the difference, not to
    // the timeout itself.
    for (Case c : {Case{0, 1, 1}, Case{5, 5, 0}, Case{9, 3, 0}, Case{0, 1'000'000, 1},
                   Case{0, 1'000'001, 2}, Case{0, 2147483646000000LL, 2147483646},
                   Case{0, 2147483646000001LL, -1}, Case{100, 2147483646000100LL, 2147483646}}) {
        EXPECT_EQ(toMillisecondTimeoutDelay(c.reference, c.timeout), c.expected)
            << c.reference << " " << c.timeout;
    }
}
