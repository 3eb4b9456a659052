// The pacing table, RTT smoothing, the probe-pair bandwidth estimate and the
// arrival rate.
#include "relay/net/sct/sct_rate.h"

#include <gtest/gtest.h>

namespace sct {
namespace {

struct RateCase {
    int32_t word;
    int32_t average;
    int32_t expectedAverage;
    int64_t expectedInterval;
};

TEST(SctRateTest, ReportedBandwidthSetsTheSendInterval) {
    const RateCase cases[] = {
        {400, 100, 138, 1000000000 / 138},    {2000, 100, 338, kFastestSendIntervalNs},
        {10, 30, 28, kSlowestSendIntervalNs}, {1000000, 100, 125088, kFastestSendIntervalNs},
        {289, 0, 37, 1000000000 / 37},        {2400, 0, 300, 1000000000 / 300},
    };
    for (const RateCase& c : cases) {
        int32_t average = c.average;
        EXPECT_EQ(UpdateRate(c.word, &average), c.expectedInterval) << c.word << "/" << c.average;
        EXPECT_EQ(average, c.expectedAverage) << c.word << "/" << c.average;
    }
}

TEST(SctRateTest, RttSmoothing) {
    int32_t srtt = 0, var = 0;
    SmoothRtt(8000, &srtt, &var);
    EXPECT_EQ(srtt, 1000);
    EXPECT_EQ(var, 1000);
    SmoothRtt(1000, &srtt, &var);
    EXPECT_EQ(srtt, 1000);
    EXPECT_EQ(var, 875);
}

TEST(SctRateTest, BandwidthFromProbeGapsIgnoresOutliers) {
    std::array<int32_t, 16> gaps;
    gaps.fill(1000);
    EXPECT_EQ(EstimateBandwidth(gaps), 1000);
    gaps[0] = 1000000;  // clamped to 8 x median
    gaps[1] = 1;        // clamped to median / 8
    // (14 x 1000 + 8000 + 125) / 16 = 1382 -> ceil(1e6 / 1382)
    EXPECT_EQ(EstimateBandwidth(gaps), 724);
    gaps.fill(0);
    EXPECT_EQ(EstimateBandwidth(gaps), 1000000);
}

TEST(SctRateTest, ArrivalRateOverTheWindow) {
    ArrivalHistory h;
    const int64_t ms = 1000000;
    EXPECT_EQ(h.Rate(0), 1);
    int64_t t = 1000 * ms;
    h.Advance(t);
    for (int i = 0; i < 10; ++i) h.Arrival(t + i * ms);
    EXPECT_EQ(h.Rate(t + 50 * ms), 1);  // one slot only
    h.Advance(t + 100 * ms);
    for (int i = 0; i < 10; ++i) h.Arrival(t + 100 * ms + i * ms);
    EXPECT_EQ(h.Rate(t + 200 * ms), 100);  // 20 packets in 200 ms
    // A long silence restarts the window at the next arrival.
    h.Advance(t + 2000 * ms);
    h.Arrival(t + 2000 * ms);
    EXPECT_EQ(h.Rate(t + 2050 * ms), 1);
}

}  // namespace
}  // namespace sct
