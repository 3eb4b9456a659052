// Rate and timing rules of the SCT engine as pure functions: the pacing table
// driven by the bandwidth the peer reports, RTT smoothing, the bandwidth
// estimate from probe pairs and the packet arrival rate. Safe on any thread;
// callers hold the transport's lock for the state they pass in.
#pragma once

#include <array>
#include <cstdint>

namespace sct {

constexpr int64_t kInitialSendIntervalNs = 10000000;
constexpr int64_t kFastestSendIntervalNs = 3333333;
constexpr int64_t kSlowestSendIntervalNs = 27027027;
constexpr int32_t kInitialBandwidthAverage = 100;

// Folds a reported bandwidth word (> 0) into *bandwidthAverage and returns
// the new send interval in nanoseconds.
int64_t UpdateRate(int32_t bandwidthWord, int32_t* bandwidthAverage);

// One RTT sample in microseconds into the smoothed pair.
void SmoothRtt(int32_t sample, int32_t* srtt, int32_t* rttVar);

// Estimated link bandwidth in packets per second from 16 probe-pair gaps (µs).
int32_t EstimateBandwidth(const std::array<int32_t, 16>& probeGapsUs);

// Arrivals in 100 ms slots, for the receive rate an ACK reports.
struct ArrivalHistory {
    static constexpr int kSlots = 16;
    static constexpr int64_t kSlotNs = 100000000;
    std::array<int32_t, kSlots> count{};
    std::array<int64_t, kSlots> start{};
    std::array<bool, kSlots> used{};
    int current = 0;
    int64_t windowStart = 0;
    int64_t lastArrival = 0;
    bool restartWindow = true;

    void Reset();
    // Opens a new slot at `now` (run every timer step).
    void Advance(int64_t now);
    void Arrival(int64_t now);
    // Packets per second over the window; 1 with fewer than two slots.
    int32_t Rate(int64_t now) const;
};

}  // namespace sct
