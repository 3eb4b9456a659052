/*
 * Turns raw measurements into pacing, round-trip and bandwidth figures with integer arithmetic,
 * widened to 64 bits. The free functions keep no state of their own, while ArrivalHistory keeps a
 * ring of slots that Advance opens, Arrival counts into and Rate sums.
 */
#include "relay/net/sct/sct_rate.h"

#include <algorithm>
#include <cstdlib>

namespace sct {

int64_t UpdateRate(int32_t bandwidthWord, int32_t* bandwidthAverage) {
    int64_t s = int64_t{bandwidthWord} + 7 * int64_t{*bandwidthAverage};
    // Rounds up: word 400 with average 100 gives s = 1100 and an average of 138, so the interval
    // is 1000000000 / 138 ns.
    int64_t average = (s + 7) / 8;
    *bandwidthAverage = static_cast<int32_t>(std::min<int64_t>(average, INT32_MAX));
    // The limits apply to the eightfold sum and meet the formula: 2400 gives average 300, or
    // 3333333 ns, and 289 gives 37, or 27027027 ns.
    if (s > 2400) return kFastestSendIntervalNs;
    if (s < 289) return kSlowestSendIntervalNs;
    return 1000000000 / std::max<int32_t>(*bandwidthAverage, 1);
}

void SmoothRtt(int32_t sample, int32_t* srtt, int32_t* rttVar) {
    int64_t diff = std::llabs(int64_t{sample} - *srtt);
    *rttVar = static_cast<int32_t>((7 * int64_t{*rttVar} + diff) / 8);
    *srtt = static_cast<int32_t>((int64_t{sample} + 7 * int64_t{*srtt}) / 8);
}

int32_t EstimateBandwidth(const std::array<int32_t, 16>& probeGapsUs) {
    std::array<int64_t, 16> sorted;
    std::copy(probeGapsUs.begin(), probeGapsUs.end(), sorted.begin());
    std::sort(sorted.begin(), sorted.end());
    // The upper of the two middle values. If it is 0, both clamp bounds are 0 too, and the average
    // is raised to 1 below to avoid dividing by zero.
    int64_t median = sorted[8];
    int64_t low = median / 8, high = median * 8;
    int64_t sum = 0;
    for (int32_t gap : probeGapsUs) sum += std::clamp<int64_t>(gap, low, high);
    int64_t average = sum / 16;
    if (average <= 0) average = 1;
    return static_cast<int32_t>((1000000 + average - 1) / average);
}

void ArrivalHistory::Reset() {
    *this = ArrivalHistory{};
}

void ArrivalHistory::Advance(int64_t now) {
    current = (current + 1) % kSlots;
    count[current] = 0;
    start[current] = now;
    used[current] = true;
}

void ArrivalHistory::Arrival(int64_t now) {
    // After more than 500 ms of silence the old slots keep their counts, but moving windowStart
    // makes Rate skip those opened before it.
    if (lastArrival != 0 && now - lastArrival > 500000000) restartWindow = true;
    if (restartWindow) {
        windowStart = now;
        restartWindow = false;
    }
    lastArrival = now;
    if (!used[current]) {
        used[current] = true;
        start[current] = now;
    }
    ++count[current];
}

int32_t ArrivalHistory::Rate(int64_t now) const {
    int slots = 0;
    int64_t packets = 0;
    int64_t earliest = now;
    for (int i = 0; i < kSlots; ++i) {
        if (!used[i] || start[i] < windowStart) continue;
        ++slots;
        packets += count[i];
        earliest = std::min(earliest, start[i]);
    }
    if (slots < 2 || now <= earliest) return 1;
    return static_cast<int32_t>(
        std::min<int64_t>(packets * 1000000000 / (now - earliest), INT32_MAX));
}

}  // namespace sct
