/*
 * Runs the watchdog on made-up times, with the 60 s limit and a start at 0, and counts how often
 * the expiry action runs. The tests feed it stream steps, ticks or both in the pattern of a
 * relay's life, so minutes of relay time pass without waiting.
 */
#include "relay/app/keep_alive_watchdog.h"

#include <gtest/gtest.h>

namespace {

using Verdict = KeepAliveWatchdog::Verdict;

struct Fixture {
    int expiries = 0;
    KeepAliveWatchdog watchdog{60000, 0, [this] { ++expiries; }};
};

}  // namespace

TEST(KeepAliveWatchdog, StreamTimeReportsAfter15sAndEndsAfter60s) {
    Fixture f;
    int64_t counted = 0;
    Verdict verdict = Verdict::kAlive;
    while (verdict != Verdict::kExpired) {
        // 1001 does not divide the limits, so both are passed and not just met: step 15 gives
        // 15015, the first report, and step 60 gives 60060, the expiry.
        verdict = f.watchdog.addStreamTime(1001);
        counted += 1001;
        EXPECT_EQ(verdict == Verdict::kReport, counted > 15000 && counted <= 60000) << counted;
        ASSERT_LE(counted, 61000);
    }
    EXPECT_GT(counted, 60000);
    EXPECT_EQ(f.expiries, 1);
    f.watchdog.addStreamTime(1001);
    EXPECT_EQ(f.expiries, 1) << "the expiry action runs once";
}

TEST(KeepAliveWatchdog, KeepAlivesEvery10sKeepTheCounterLow) {
    Fixture f;
    for (int second = 1; second <= 600; ++second) {
        EXPECT_EQ(f.watchdog.addStreamTime(1000), Verdict::kAlive) << second;
        if (second % 10 == 0) f.watchdog.keepAlive();
    }
    EXPECT_EQ(f.expiries, 0);
}

TEST(KeepAliveWatchdog, OneStepAddsAtMostItsClampAndNothingBackwards) {
    Fixture f;
    EXPECT_EQ(f.watchdog.addStreamTime(3'600'000), Verdict::kAlive);  // the camera's clock jumped
    EXPECT_EQ(f.watchdog.counterMs(), KeepAliveWatchdog::kMaxStreamStepMs);
    f.watchdog.addStreamTime(-5000);
    EXPECT_EQ(f.watchdog.counterMs(), KeepAliveWatchdog::kMaxStreamStepMs);
    EXPECT_EQ(f.expiries, 0);
}

TEST(KeepAliveWatchdog, BackstopEndsARelayWithoutVideo60sAfterTheLastKeepAlive) {
    Fixture f;
    int64_t now = 0;
    for (; now <= 30000; now += 1000) EXPECT_NE(f.watchdog.tick(now), Verdict::kExpired);
    f.watchdog.keepAlive();  // at 30 s
    // The reset counter grows by 1000 a tick: at 90000 it is 60000, which is not above the limit,
    // and the tick at 91000 makes it 61000.
    for (; now <= 90000; now += 1000) {
        EXPECT_NE(f.watchdog.tick(now), Verdict::kExpired) << now;
    }
    EXPECT_EQ(f.expiries, 0);
    EXPECT_EQ(f.watchdog.tick(now), Verdict::kExpired) << now;
    EXPECT_EQ(f.expiries, 1);
}

TEST(KeepAliveWatchdog, BackstopLeavesFlowingVideoToTheStreamRule) {
    Fixture f;
    // Video counts a second of stream time per second: the backstop adds
    // nothing on top, so keep-alives every 20 s are enough.
    for (int64_t now = 1000; now <= 300000; now += 1000) {
        f.watchdog.addStreamTime(1000);
        // Each tick finds a new stream step and adds nothing; if it also added its second, the
        // counter would reach about 40000 between keep-alives.
        EXPECT_NE(f.watchdog.tick(now), Verdict::kExpired);
        if (now % 20000 == 0) {
            EXPECT_LE(f.watchdog.counterMs(), 20000) << now;
            f.watchdog.keepAlive();
        }
    }
    EXPECT_EQ(f.expiries, 0);
}

TEST(KeepAliveWatchdog, BackstopCountsOnceTheStreamStopsCountingForItsQuietTime) {
    Fixture f;
    int64_t now = 0;
    for (; now < 10000; now += 1000) {
        f.watchdog.addStreamTime(1000);
        f.watchdog.tick(now);
    }
    EXPECT_EQ(f.watchdog.counterMs(), 10000);
    // The camera's clock went back: frames flow but count nothing.
    for (int i = 0; i < 3; ++i, now += 1000) f.watchdog.tick(now);
    EXPECT_EQ(f.watchdog.counterMs(), 10000) << "within the quiet time";
    for (; f.expiries == 0 && now < 200000; now += 1000) f.watchdog.tick(now);
    EXPECT_EQ(f.expiries, 1);
    EXPECT_LE(now, 62000 + KeepAliveWatchdog::kQuietMs);
}
