// Hooks for SCT's tests and benchmark: fix the next initial sequence number,
// read a socket's counters, make buffer allocations fail. Not for product
// code. Any thread, after startup().
#pragma once

#include <cstdint>

struct SCTCounters {
    uint64_t dataPacketsSent = 0;      // first transmissions
    uint64_t dataPacketsResent = 0;    // resent after a loss report or an ACK stall
    uint64_t dataPacketsReceived = 0;  // taken into the receive queue
    uint64_t dataPacketsDropped = 0;   // duplicate, outside the window or malformed
    uint64_t acksSent = 0, naksSent = 0, ack2Sent = 0, keepAlivesSent = 0;
    uint64_t acksReceived = 0, naksReceived = 0;
    int32_t isn = 0, mss = 0, sendLimit = 0, peerId = 0, srttUs = 0, rttVarUs = 0;
    int64_t sendIntervalNs = 0;
};

// Takes and releases of a lock through the transport's lock wrapper.
struct SCTLockCounts {
    uint64_t takes = 0;
    uint64_t releases = 0;
};

// The next SCTConnectNoBlock uses this initial sequence number (once).
void SCTTestSetNextIsn(int32_t isn);
// 1 and the counters of socket `id`, or 0.
int SCTTestGetCounters(int id, SCTCounters* out);
// After `successes` more packet-buffer takes (pooled or fresh), every further
// one fails as if memory had run out; a negative value ends the failures.
void SCTTestFailAllocationsAfter(int successes);
