// Small routines of the transport: the one allocator and lock wrappers every
// packet buffer and debugging take goes through, rate arithmetic, buffer and
// queue look-ups, and time texts on the relay's clock.
//
// Any thread. sctmemerydebug serialises the system allocator under its own
// lock (so it may be called with the global lock held); the others keep no
// state of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "relay/net/sct/sct_state.h"

namespace sct {

constexpr int kMemoryAllocate = 13;
constexpr int kMemoryFree = 14;
constexpr int kMutexLock = 15;
constexpr int kMutexUnlock = 16;

// kind 13: n (> 0) new bytes, null when n is 0 or there is no memory;
// kind 14: frees `pointer` (null is fine), returns null. Other kinds: null.
void* sctmemerydebug(int kind, void* pointer, size_t n);
// Bytes handed out by sctmemerydebug and not yet freed.
size_t sctMemoryInUse();

// kind 15 takes the mutex, 16 releases it; 0, or -1 for another kind.
// Counts what it took and released (sctLockCounts).
int sctmutexdebug(int kind, std::mutex& mutex);
// The takes and releases sctmutexdebug made on the calling thread, or on
// every thread since the process began.
SCTLockCounts sctLockCounts(bool thisThreadOnly);

// floor(sqrt(x)) by Newton's method; 1 for values below 4.
int64_t sctSqrt(int64_t x);
// The speed rule built on it: 200 / root(x + 10) - 6.
int64_t sctSpeedRule(int64_t x);
// 0 when the first n bytes of both buffers are equal, else the sign of the
// first difference (bytes unsigned).
int sctBytesCompare(const void* a, const void* b, size_t n);
// n added to a sequence number (n may be negative).
int32_t sctSeqIncrease(int32_t seq, int32_t n);
// The queued packet with that sequence number, null when it is not queued.
OutPacket* sctFindQueued(Socket& socket, int32_t seq);
// Keeps the smallest gap between two sent packets seen so far in *smallest
// (nanoseconds; 0 means none yet); gaps of 0 or less are not counted.
void sctRecordSendGap(int64_t* smallest, Nanos previousSend, Nanos thisSend);

// Hooks for a debugging build; they do nothing here.
void sctDebugHook(const char* where);

// The relay clock in microseconds and milliseconds, and sleeps on it
// through a wait without descriptors (the clock may run faster in tests).
int64_t sctNowUs();
int64_t sctNowMs();
void sctSleepUs(int64_t us);
void sctSleepMs(int64_t ms);
// The current UTC time as "YYYY-MM-DD hh:mm:ss" or, with fileName, as
// "YY-MM-DD_hh_mm" (years past 2000), fit for a file name.
std::string sctUtcText(bool fileName);

}  // namespace sct
